"""Stand-in for pywin32's win32com package (see win32com.client)."""
