"""Helpers shared by the workbook-command tests."""


def boxes(script):
    """Texts of the message boxes shown so far."""
    return [m["text"] for m in script.STATE.messages]
