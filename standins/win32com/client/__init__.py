"""Stand-in for pywin32's COM client.

`Dispatch("Excel.Application")` gives the running Excel of the stand-in
model (the one `xloil.app()` wraps); "Schedule.Service", "SAPI.SpVoice" and
"SAPI.SpFileStream" give the service stand-ins. Any other ProgID fails like
an unregistered class.
"""
from pywintypes import com_error

from ._constants import constants  # noqa: F401

__all__ = ["Dispatch", "DispatchEx", "GetActiveObject", "GetObject", "constants", "CDispatch", "com_error"]


class CDispatch:  # the type name pywin32 gives dynamic objects; not used for model objects
    pass


def _create(prog_id):
    if not isinstance(prog_id, str):
        # Dispatch(obj) wraps an existing object: give it back unchanged
        return prog_id
    key = prog_id.strip().lower()
    if key.startswith("excel.application"):
        from vantorhost import script
        return script.app()
    from vantorhost import services
    factory = services.PROGIDS.get(key)
    if factory is None:
        raise com_error(-2147221005, "Invalid class string", None, None)
    return factory()


def Dispatch(dispatch, userName=None, resultCLSID=None, typeinfo=None, clsctx=None):
    return _create(dispatch)


def DispatchEx(clsid, machine=None, userName=None, resultCLSID=None, typeinfo=None, clsctx=None):
    return _create(clsid)


def GetActiveObject(prog_id):
    return _create(prog_id)


def GetObject(Pathname=None, Class=None, clsctx=None):
    if Class is not None:
        return _create(Class)
    from vantorhost import script
    return script.app().Workbooks.Open(Pathname)


class _GenCache:
    def EnsureDispatch(self, prog_id, bForDemand=1):
        return _create(prog_id)


gencache = _GenCache()
