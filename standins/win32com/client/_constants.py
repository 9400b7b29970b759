"""Excel and Office enumeration values, as win32com.client.constants gives them."""

_VALUES = {
    # format conditions
    "xlExpression": 2, "xlCellValue": 1, "xlBetween": 1, "xlEqual": 3, "xlGreater": 5, "xlLess": 6,
    "xlGreaterEqual": 7, "xlLessEqual": 8, "xlNotEqual": 4, "xlNotBetween": 2,
    # borders
    "xlEdgeLeft": 7, "xlEdgeTop": 8, "xlEdgeBottom": 9, "xlEdgeRight": 10,
    "xlInsideVertical": 11, "xlInsideHorizontal": 12, "xlDiagonalDown": 5, "xlDiagonalUp": 6,
    "xlContinuous": 1, "xlDash": -4115, "xlDot": -4118, "xlDouble": -4119, "xlLineStyleNone": -4142,
    "xlThin": 2, "xlMedium": -4138, "xlThick": 4, "xlHairline": 1,
    # alignment (xlRight doubles as the right edge of a format condition's borders)
    "xlLeft": -4131, "xlRight": -4152, "xlCenter": -4108, "xlTop": -4160, "xlBottom": -4107,
    "xlGeneral": 1, "xlJustify": -4130,
    # pictures
    "xlScreen": 1, "xlPrinter": 2, "xlBitmap": 2, "xlPicture": -4147,
    # charts
    "xlValue": 2, "xlCategory": 1, "xlSeriesAxis": 3, "xlPrimary": 1, "xlSecondary": 2,
    "xlTransparent": 2, "xlOpaque": 3, "xlAutomatic": -4105, "xlNone": -4142,
    "xlLine": 4, "xlLineMarkers": 65, "xlColumnClustered": 51, "xlBarClustered": 57,
    "xlPie": 5, "xlDoughnut": -4120, "xlXYScatter": -4169, "xlArea": 1,
    # fonts
    "xlUnderlineStyleNone": -4142, "xlUnderlineStyleSingle": 2, "xlUnderlineStyleDouble": -4119,
    # sheets, calculation, directions
    "xlWorksheet": -4167, "xlCalculationAutomatic": -4105, "xlCalculationManual": -4135,
    "xlUp": -4162, "xlDown": -4121, "xlToLeft": -4159, "xlToRight": -4161,
    "xlShiftUp": -4162, "xlShiftToLeft": -4159, "xlPasteValues": -4163, "xlPasteAll": -4104,
    "xlA1": 1, "xlR1C1": -4150, "xlOpenXMLWorkbook": 51, "xlWhole": 1, "xlPart": 2,
    # Office
    "msoFileDialogOpen": 1, "msoFileDialogSaveAs": 2, "msoFileDialogFilePicker": 3,
    "msoFileDialogFolderPicker": 4, "msoTrue": -1, "msoFalse": 0,
    "msoConnectorStraight": 1, "msoShapeRectangle": 1, "msoShapeRectangularCallout": 105,
    "msoArrowheadTriangle": 2, "msoArrowheadNone": 1, "msoLineSysDash": 10, "msoLineSysDot": 11,
    "msoLineSolid": 1, "msoTextOrientationHorizontal": 1,
}


class _Constants:
    def __init__(self):
        self.__dict__.update(_VALUES)

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        raise AttributeError(f"the stand-in win32com.client.constants lacks {name!r} "
                             "(add it to standins/win32com/client/constants.py)")


constants = _Constants()
