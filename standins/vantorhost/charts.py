"""Shapes and charts: a sheet's (or a chart's) Shapes, embedded charts with their
series, axes and titles, and the selection of drawing objects."""
from __future__ import annotations

import itertools

from pywintypes import excel_error

from . import render
from .clipboard import picture_formats
from .com import Collection, ComObject, _lacks, field
from .formats import Font, PropStore
from .values import Cell, text_of

class _Color(ComObject):
    _defaults = {"RGB": 0, "ObjectThemeColor": 0, "SchemeColor": 0, "Brightness": 0, "TintAndShade": 0}


class LineFormat(ComObject):
    _defaults = {"Visible": True, "Transparency": 0.0, "Weight": 0.75, "DashStyle": 1,
                 "Style": 1, "BeginArrowheadStyle": 1, "EndArrowheadStyle": 1,
                 "BeginArrowheadLength": 2, "EndArrowheadLength": 2}

    def __init__(self):
        super().__init__()
        self._fore = _Color()
        self._back = _Color()

    ForeColor = field("_fore", readonly=True)
    BackColor = field("_back", readonly=True)


class FillFormat(ComObject):
    _defaults = {"Visible": True, "Transparency": 0.0}

    def __init__(self):
        super().__init__()
        self._fore = _Color()

    ForeColor = field("_fore", readonly=True)

    def Solid(self):
        self.Visible = True


class _ShapeFormat(ComObject):
    def __init__(self):
        super().__init__()
        self._line = LineFormat()
        self._fill = FillFormat()

    Line = field("_line", readonly=True)
    Fill = field("_fill", readonly=True)


class Shape(ComObject):
    _defaults = {"Visible": True, "Rotation": 0.0, "Placement": 2, "AlternativeText": "",
                 "LockAspectRatio": False}

    def __init__(self, owner, kind, name, left, top, width, height, shape_type=1, connector=False, chart=None):
        super().__init__()
        self._owner = owner  # Worksheet or Chart
        self._kind = kind
        self._name = name
        self._left, self._top, self._width, self._height = float(left), float(top), float(width), float(height)
        self._shape_type = shape_type
        self._connector = connector
        self._line = LineFormat()
        self._fill = FillFormat()
        self._chart = chart
        self._deleted = False
        self._text = ""
        if chart is not None:
            chart._shape = self

    def __repr__(self):
        return f"<Shape {self._name!r}>"

    Left = field("_left", float)
    Top = field("_top", float)
    Width = field("_width", float)
    Height = field("_height", float)
    Name = field("_name", str)
    Type = field("_kind", readonly=True)
    AutoShapeType = field("_shape_type", readonly=True)
    Connector = field("_connector", readonly=True)
    Line = field("_line", readonly=True)
    Fill = field("_fill", readonly=True)

    @property
    def HasChart(self):
        return self._chart is not None

    @property
    def Chart(self):
        if self._chart is None:
            raise excel_error("This shape holds no chart.")
        return self._chart

    Parent = field("_owner", readonly=True)

    @property
    def TextFrame2(self):
        return _TextFrame(self)

    @property
    def TextFrame(self):
        return _TextFrame(self)

    def _sheet(self):
        owner = self._owner
        return owner._sheet() if isinstance(owner, Chart) else owner

    def Delete(self):
        self._owner._shapes.remove(self)
        self._deleted = True
        if self._chart is not None:
            self._chart._deleted = True

    def Select(self, Replace=True):
        sheet = self._sheet()
        sheet._selection = DrawingObjects(sheet, [self])
        app = sheet._wb._app
        app._active_chart = self._chart

    def CopyPicture(self, Appearance=1, Format=-4147):
        img = render.shapes_picture([self])
        self._sheet()._wb._app.clipboard.put(picture_formats(img, Format), img)
        return True

    def IncrementLeft(self, n):
        self.Left = self.Left + n

    def IncrementTop(self, n):
        self.Top = self.Top + n


class _TextFrame(ComObject):
    def __init__(self, shape):
        super().__init__()
        self._shape = shape

    @property
    def TextRange(self):
        return _TextRange(self._shape)

    def Characters(self, *args):
        return _TextRange(self._shape)


class _TextRange(ComObject):
    def __init__(self, shape):
        super().__init__()
        self._shape = shape

    @property
    def Text(self):
        return self._shape._text

    @Text.setter
    def Text(self, v):
        self._shape._text = str(v)


_SHAPE_NAMES = {1: "Rectangle", 5: "Rounded Rectangle", 9: "Oval", 105: "Rectangular Callout",
                33: "Right Arrow", 17: "Isosceles Triangle"}


class Shapes(Collection):
    def __init__(self, owner):
        super().__init__()
        self._owner = owner

    def _items(self):
        return self._owner._shapes

    def _next_name(self, base):
        owner = self._owner
        n = next(owner._shape_ids)
        return f"{base} {n}"

    def _add(self, shape):
        self._owner._shapes.append(shape)
        return shape

    def AddShape(self, Type, Left, Top, Width, Height):
        name = self._next_name(_SHAPE_NAMES.get(int(Type), "AutoShape"))
        return self._add(Shape(self._owner, 1, name, Left, Top, Width, Height, shape_type=int(Type)))

    def AddConnector(self, Type, BeginX, BeginY, EndX, EndY):
        name = self._next_name("Straight Connector" if int(Type) == 1 else "Connector")
        left, top = min(BeginX, EndX), min(BeginY, EndY)
        shape = Shape(self._owner, 1, name, left, top, abs(EndX - BeginX), abs(EndY - BeginY),
                      shape_type=-2, connector=True)
        shape._ends = (float(BeginX), float(BeginY), float(EndX), float(EndY))
        return self._add(shape)

    def AddTextbox(self, Orientation, Left, Top, Width, Height):
        name = self._next_name("TextBox")
        return self._add(Shape(self._owner, 17, name, Left, Top, Width, Height, shape_type=1))

    def AddChart2(self, Style=-1, XlChartType=51, Left=0, Top=0, Width=360, Height=216, NewLayout=True):
        if isinstance(self._owner, Chart):
            raise excel_error("Charts can only be added to a worksheet.")
        chart = Chart(int(XlChartType if XlChartType is not None else 51))
        name = self._next_name("Chart")
        return self._add(Shape(self._owner, 3, name, Left, Top, Width, Height, chart=chart))

    def AddChart(self, XlChartType=51, Left=0, Top=0, Width=360, Height=216):
        return self.AddChart2(-1, XlChartType, Left, Top, Width, Height)

    def Range(self, Index):
        names = list(Index) if isinstance(Index, (list, tuple)) else [Index]
        shapes = []
        for n in names:
            shapes.append(self.Item(n))
        return ShapeRange(self._owner, shapes)

    def SelectAll(self):
        ShapeRange(self._owner, list(self._owner._shapes)).Select()


class ShapeRange(Collection):
    def __init__(self, owner, shapes):
        super().__init__()
        self._owner = owner
        self._list = shapes

    def _items(self):
        return self._list

    def Select(self, Replace=True):
        sheet = self._owner._sheet() if isinstance(self._owner, Chart) else self._owner
        sheet._selection = DrawingObjects(sheet, list(self._list))
        sheet._wb._app._active_chart = None

    def Delete(self):
        for s in list(self._list):
            s.Delete()


class DrawingObjects(Collection):
    """The selection when several drawing objects are selected together."""

    def __init__(self, sheet, shapes):
        super().__init__()
        self._sheet = sheet
        self._list = shapes

    def _dead(self):
        return any(s._deleted for s in self._list)

    def _items(self):
        return self._list

    def CopyPicture(self, Appearance=1, Format=-4147):
        img = render.shapes_picture(self._list)
        self._sheet._wb._app.clipboard.put(picture_formats(img, Format), img)
        return True

    def Delete(self):
        for s in list(self._list):
            s.Delete()

    @property
    def ShapeRange(self):
        return ShapeRange(self._sheet, list(self._list))


class ChartObject(ComObject):
    """The container of an embedded chart; the same object as its Shape."""

    def __init__(self, shape):
        super().__init__()
        self._shape = shape

    def __eq__(self, other):
        return isinstance(other, ChartObject) and other._shape is self._shape

    def __hash__(self):
        return id(self._shape)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        if name in ("Left", "Top", "Width", "Height", "Name", "Chart", "Delete", "Visible",
                    "CopyPicture", "Parent"):
            return getattr(self._shape, name)
        raise _lacks(self, name)

    def __setattr__(self, name, value):
        if name.startswith("_"):
            object.__setattr__(self, name, value)
            return
        if name in ("Left", "Top", "Width", "Height", "Name", "Visible"):
            setattr(self._shape, name, value)
            return
        raise _lacks(self, name, setting=True)

    def Activate(self):
        sheet = self._shape._sheet()
        sheet.Activate()
        sheet._wb._app._active_chart = self._shape._chart
        sheet._selection = self._shape._chart.ChartArea

    def Select(self, Replace=True):
        self.Activate()


class ChartObjects(Collection):
    def __init__(self, sheet):
        super().__init__()
        self._sheet = sheet

    def _items(self):
        return [ChartObject(s) for s in self._sheet._shapes if s._chart is not None]

    def Add(self, Left, Top, Width, Height):
        shape = Shapes(self._sheet).AddChart2(-1, 51, Left, Top, Width, Height)
        return ChartObject(shape)


_NO_AXES = {5, -4120, 69, 70, 68, -4102, 80}  # pie, doughnut and their kinds


class Chart(ComObject):
    _defaults = {"HasLegend": True, "Name": "Chart", "PlotVisibleOnly": True}

    def __init__(self, chart_type=51):
        super().__init__()
        self._type = chart_type
        self._series = []
        self._shape = None
        self._deleted = False
        self._shapes = []
        self._shape_ids = itertools.count(1)
        self._axes = {}
        self._title = None
        self._area = ChartArea(self)

    def __repr__(self):
        return f"<Chart {self._shape._name if self._shape else ''!r}>"

    def _sheet(self):
        return self._shape._sheet()

    ChartType = field("_type", int)

    @property
    def Parent(self):
        return ChartObject(self._shape)

    ChartArea = field("_area", readonly=True)

    @property
    def PlotArea(self):
        return _PlotArea()

    @property
    def Shapes(self):
        return Shapes(self)

    @property
    def HasTitle(self):
        return self._title is not None

    @HasTitle.setter
    def HasTitle(self, v):
        if v and self._title is None:
            self._title = _ChartTitle()
        elif not v:
            self._title = None

    @property
    def ChartTitle(self):
        if self._title is None:
            raise excel_error("The chart has no title.")
        return self._title

    def SeriesCollection(self, Index=None):
        coll = SeriesCollection(self)
        return coll if Index is None else coll.Item(Index)

    def SetSourceData(self, Source, PlotBy=2):
        rng = Source.to_com() if hasattr(Source, "to_com") else Source
        r1, c1, r2, c2 = rng._first()
        self._series = []
        for c in range(c1 + 1, c2 + 1):
            s = Series(self, text_of((rng._sheet._cells.get((r1, c)) or Cell()).value) or f"Series{c - c1}")
            s._values = [(rng._sheet._cells.get((r, c)) or Cell()).value for r in range(r1 + 1, r2 + 1)]
            self._series.append(s)

    def _has_axis(self, kind, group):
        if self._type in _NO_AXES:
            return False
        if group == 1:
            return True
        return kind == 2 and any(s.AxisGroup == 2 for s in self._series)

    def Axes(self, Type=None, AxisGroup=1):
        if Type is None:
            return [self.Axes(t, g) for t, g in ((1, 1), (2, 1), (2, 2)) if self._has_axis(t, g)]
        key = (int(Type), int(AxisGroup))
        if not self._has_axis(*key):
            raise excel_error("Method 'Axes' of object '_Chart' failed")
        if key not in self._axes:
            self._axes[key] = Axis(*key)
        return self._axes[key]

    def Activate(self):
        ChartObject(self._shape).Activate()

    def Select(self, Replace=True):
        self.Activate()

    def CopyPicture(self, Appearance=1, Format=-4147, Size=None):
        img = render.chart_picture(self)
        self._sheet()._wb._app.clipboard.put(picture_formats(img, Format), img)
        return True

    def Export(self, Filename, FilterName=None, Interactive=False):
        render.chart_picture(self).save(Filename)
        return True

    def Delete(self):
        self._shape.Delete()


class ChartArea(ComObject):
    def __init__(self, chart):
        super().__init__()
        self._chart = chart
        self._format = _ShapeFormat()

    Parent = field("_chart", readonly=True)
    Format = field("_format", readonly=True)

    def Select(self):
        self._chart.Activate()

    def _dead(self):
        return self._chart._deleted

    def Copy(self):
        return self._chart.CopyPicture()


class _PlotArea(ComObject):
    _defaults = {"InsideLeft": 0.0, "InsideTop": 0.0, "InsideWidth": 0.0, "InsideHeight": 0.0,
                 "Left": 0.0, "Top": 0.0, "Width": 0.0, "Height": 0.0}


class _ChartTitle(ComObject):
    _defaults = {"Text": "", "Caption": ""}

    def __init__(self):
        super().__init__()
        self._font_store = PropStore()

    @property
    def Font(self):
        return Font(self._font_store)


class Series(ComObject):
    _defaults = {"AxisGroup": 1, "MarkerStyle": -4105, "ChartType": None, "PlotOrder": 1, "Smooth": False}

    def __init__(self, chart, name):
        super().__init__()
        self._chart = chart
        self._name = name
        self._values = []
        self._xvalues = []
        self._format = _ShapeFormat()

    Name = field("_name", str)

    @property
    def Values(self):
        return tuple(self._values)

    @Values.setter
    def Values(self, v):
        self._values = _series_values(v)

    @property
    def XValues(self):
        return tuple(self._xvalues)

    @XValues.setter
    def XValues(self, v):
        self._xvalues = _series_values(v)

    Format = field("_format", readonly=True)

    def Delete(self):
        self._chart._series.remove(self)


class SeriesCollection(Collection):
    def __init__(self, chart):
        super().__init__()
        self._chart = chart

    def _items(self):
        return self._chart._series

    def NewSeries(self):
        s = Series(self._chart, f"Series{len(self._chart._series) + 1}")
        self._chart._series.append(s)
        return s

    def Add(self, Source, Rowcol=2, SeriesLabels=None, CategoryLabels=None, Replace=False):
        s = self.NewSeries()
        s.Values = Source
        return s


class Axis(ComObject):
    _defaults = {"HasTitle": False, "MinimumScaleIsAuto": True, "MaximumScaleIsAuto": True,
                 "MinimumScale": 0.0, "MaximumScale": 0.0, "HasMajorGridlines": False,
                 "TickLabelPosition": -4134}

    def __init__(self, kind, group):
        super().__init__()
        self._kind = kind
        self._group = group
        self._labels = TickLabels()

    Type = field("_kind", readonly=True)
    AxisGroup = field("_group", readonly=True)
    TickLabels = field("_labels", readonly=True)


class TickLabels(ComObject):
    _defaults = {"NumberFormat": "General", "NumberFormatLocal": "G/通用格式", "Orientation": -4105,
                 "NumberFormatLinked": True}

    def __init__(self):
        super().__init__()
        self._font_store = PropStore()

    @property
    def Font(self):
        return Font(self._font_store)

    def font_values(self):
        """The font members set so far, {"Name": ..., ...}, for tests."""
        return {k[len("Font."):]: v for k, v in self._font_store.values.items()}



def _series_values(v):
    """Series values from a range (its Value) or a sequence."""
    if isinstance(v, ComObject) and hasattr(type(v), "Value"):
        v = v.Value
    return list(v)
