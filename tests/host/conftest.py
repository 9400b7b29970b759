from vantorhost.fixtures import browser, host, messageboxes  # noqa: F401
