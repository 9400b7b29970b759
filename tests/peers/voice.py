"""A voice program that counts what it is asked to speak, in place of espeak-ng.

    folder = counting_voice(tmp_path)     # an `espeak-ng` in `folder`, first on the search path
    spoken(folder)                        # every text it was asked to speak, in order

It answers as espeak-ng does when asked to write the speech into a file (-w PATH) or to
its standard output (--stdout): a short WAV of silence, and notes the text (the argument
after "--") on a line of its own.
"""
import os
import sys

_PROGRAM = '''#!{python}
import sys, wave
args = sys.argv[1:]
text = args[args.index("--") + 1] if "--" in args else ""
with open({log!r}, "a", encoding="utf-8") as f:
    f.write(text.replace("\\n", " ") + "\\n")
if "-w" in args or "--stdout" in args:
    to = open(args[args.index("-w") + 1], "wb") if "-w" in args else sys.stdout.buffer
    with wave.open(to, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(22050)
        w.setnframes(2205)  # (a head written once: a stream cannot be gone back over)
        w.writeframes(b"\\0\\0" * 2205)
'''


def counting_voice(folder):
    """Make the counting voice program in `folder` (which goes first on the run's search
    path); the folder."""
    folder = os.path.join(str(folder), "voice")
    os.makedirs(folder, exist_ok=True)
    program = os.path.join(folder, "espeak-ng")
    with open(program, "w", encoding="utf-8") as f:
        f.write(_PROGRAM.format(python=sys.executable, log=os.path.join(folder, "spoken.txt")))
    os.chmod(program, 0o755)
    return folder


def spoken(folder):
    """The texts the voice in `folder` was asked to speak."""
    try:
        with open(os.path.join(folder, "spoken.txt"), encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []
