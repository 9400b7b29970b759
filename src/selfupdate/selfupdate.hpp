// The updater's operations (update.cpp); module.cpp publishes them.
#pragma once
#include <pybind11/pybind11.h>

#include "vcore/vcore.hpp"

namespace selfupdate {
namespace py = pybind11;

py::object get_project_id(const py::object& project_path);
py::tuple get_latest_release(const py::object& project_id);
py::object get_local_version();
// Returns the installed entry script's path, or None when the download holds none.
py::object download_and_extract(const py::object& url, const py::object& download_path,
                                const py::object& extract_path, const py::object& sha256);
py::object check_and_download();

}  // namespace selfupdate
