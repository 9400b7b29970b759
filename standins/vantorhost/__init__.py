"""The spreadsheet host of the add-in on Linux.

`model` gathers the in-memory Excel object model behind the `win32com.client`
and `xloil` stand-ins (kept in layers: `state`, `com`, `values`, `clipboard`,
`render`, `formats`, `charts`, `sheets`, `pickers`, `xlsx`, `application`),
`script` the test API for scripted answers, records and failures, `services` the Windows services (task scheduler, speech), and
`runner` (run as `python -m vantorhost`) evaluates a workbook's formulas.
"""
