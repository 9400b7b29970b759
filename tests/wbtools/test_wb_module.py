"""Loading the workbook-command module: registration, layers, argument handling."""
import inspect

import pytest
import xloil as xlo

COMMANDS = ["create_index_sheet", "reorganize_charts", "standard_number_format", "select_chart_add_arrow",
            "select_chart_add_vertical_line", "select_chart_add_horizon_line", "select_chart_add_dash_box",
            "select_chart_add_dash_callout", "select_chart_stardard_format", "capture", "rename", "mergeBooks",
            "tree", "treedir"]


def test_fourteen_commands_registered_and_one_routine_not(cmds):
    commands = {n for n, r in xlo.registrations().items() if r.command and r.fn.__module__ == "vantorpy.vantorpy"}
    assert commands == set(COMMANDS)
    assert "create_condition_format" not in xlo.registrations()
    assert list(inspect.signature(cmds.create_condition_format).parameters) == []
    for name in COMMANDS:
        assert list(inspect.signature(getattr(cmds, name)).parameters) == ["ctrl"]
    assert cmds.treedir.__doc__ == "取得目录下的文件和目录列表" and cmds.tree.__doc__ is None
    # the module's own names keep their meaning after the star import of the helper module
    import numpy
    import os
    assert cmds.os is os and cmds.np is numpy and cmds.xlo is xlo and callable(cmds.create_sheet)


@pytest.mark.parametrize("name", COMMANDS)
def test_wrong_argument_counts_are_refused_before_the_body(cmds, host, name):
    for args in ((), (1, 2)):
        with pytest.raises(TypeError):
            getattr(cmds, name)(*args)
    assert host.STATE.messages == [] and host.STATE.status == []
