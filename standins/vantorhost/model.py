"""The in-memory spreadsheet object model with the members of Excel's COM model,
gathered in one place for callers that want all of it.

One model serves both `win32com.client` (these objects themselves) and `xloil`
(thin wrappers around them). It is kept in layers, each importing only those
below it:

    state        answers, records and failure rules shared by the stand-ins
    com          ComObject, Collection and `field`, the stored-member property
    values       cell values (CellError, serial dates, COM's Value/Value2, texts)
    clipboard    the system clipboard and picture formats
    render       pictures of ranges, shapes and charts
    formats      Font, Interior, Borders
    charts       Shapes, ChartObjects, Chart, Series, Axis
    sheets       Worksheet, Range, Hyperlinks, FormatConditions
    pickers      InputBox, file pickers, FileDialog, message boxes
    xlsx         reading and writing .xlsx files
    application  Application, Workbooks, Workbook, Sheets

Member names follow Excel's; a member the stand-in does not have raises
AttributeError saying so. Cells live in a dict keyed by (row, col); ranges are
areas, never lists of cells, so a whole column costs nothing until someone
walks it.
"""
from .application import Application, Sheets, Workbook, Workbooks, new_application  # noqa: F401
from .charts import (Axis, Chart, ChartArea, ChartObject, ChartObjects, DrawingObjects,  # noqa: F401
                     FillFormat, LineFormat, Series, SeriesCollection, Shape, ShapeRange, Shapes,
                     TickLabels)
from .clipboard import (CF_BITMAP, CF_DIB, CF_ENHMETAFILE, CF_TEXT, CF_UNICODETEXT,  # noqa: F401
                        Clipboard)
from .com import Collection, ComObject, field  # noqa: F401
from .formats import Border, Borders, Font, Interior, PropStore  # noqa: F401
from .pickers import FileDialog  # noqa: F401
from .sheets import FormatCondition, FormatConditions, Hyperlink, Hyperlinks, Range, Worksheet  # noqa: F401
from .state import RULES  # noqa: F401
from .values import (Cell, CellError, check_formula, com_value, com_value2, excel_serial,  # noqa: F401
                     native_scalar, plain, text_of, typed_value)
