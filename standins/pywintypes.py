"""Stand-in for pywin32's pywintypes: COM error types and the COM time type."""
import datetime as _dt


class error(Exception):
    """A Windows API error: (winerror, funcname, strerror)."""

    def __init__(self, winerror=0, funcname="", strerror=""):
        super().__init__(winerror, funcname, strerror)
        self.winerror = winerror
        self.funcname = funcname
        self.strerror = strerror


class com_error(Exception):
    """A COM error: (hresult, strerror, excepinfo, argerror)."""

    def __init__(self, hresult=-2147352567, strerror="Exception occurred.", excepinfo=None, argerror=None):
        super().__init__(hresult, strerror, excepinfo, argerror)
        self.hresult = hresult
        self.strerror = strerror
        self.excepinfo = excepinfo
        self.argerror = argerror


class TimeType(_dt.datetime):
    """The COM date-time; a datetime that prints like pywin32's."""

    def Format(self, fmt="%c"):
        return self.strftime(fmt)


def Time(value):
    if isinstance(value, _dt.datetime):
        return TimeType(value.year, value.month, value.day, value.hour, value.minute,
                        value.second, value.microsecond, tzinfo=value.tzinfo)
    if isinstance(value, _dt.date):
        return TimeType(value.year, value.month, value.day)
    if isinstance(value, (int, float)):
        return TimeType.fromtimestamp(value)
    raise TypeError("Time() needs a date, a datetime or a timestamp")


def excel_error(message, source="Microsoft Excel", scode=-2146827284):
    """The com_error Excel raises when it refuses a call, with its message."""
    return com_error(-2147352567, "Exception occurred.", (0, source, message, None, 0, scode), None)


IID = str
UnicodeType = str
TRUE = True
FALSE = False
