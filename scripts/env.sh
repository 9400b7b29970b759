# Sourced by the scripts: the project's Python environment `.venv` at the checkout's root
# (scripts/install-python.sh makes it) comes first on the search path when it is there,
# so that `python3`, `pip`, `cmake` and `ninja` are its own and nothing is installed into
# the system's Python. Without it (a developer's own Python) the search path stays as it is.
VANTOR_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -x "$VANTOR_ROOT/.venv/bin/python" ]; then
  export VIRTUAL_ENV="$VANTOR_ROOT/.venv"
  case ":$PATH:" in
    *":$VIRTUAL_ENV/bin:"*) ;;
    *) export PATH="$VIRTUAL_ENV/bin:$PATH" ;;
  esac
fi
