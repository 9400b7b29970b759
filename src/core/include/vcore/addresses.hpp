// Cell addresses as a formula writes them and as a user types them into a dialog.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace vcore {
namespace py = pybind11;

// A reference as the range picker writes it: an absolute address ($A$1, $A$1:$C$9,
// $A:$C, $1:$3), or any address after a sheet name (Sheet1!A1, '数据 2'!$B$2:$C$5,
// 表!A:B, 表!1:3). A typed text that merely looks like an address ("Q1", "FY2024", "B$2")
// is none.
bool is_reference(const py::str& text);
// An address as typed with a Chinese input method, in ASCII forms: the full-width forms
// after the sheet name (and a full-width ！ before it) as their ASCII forms, a sheet name
// in the input method's quotes (‘数据 2’) in ASCII ones, the sheet name itself as typed. A
// text that is no address comes back changed too: test it with is_reference.
py::str typed_address(const py::str& text);
// The address of one cell as typed (A1, B$2, $C$3, 表!B2; blanks around it and the input
// method's forms read as typed_address reads them) in the form a formula writes it, or
// None for any other text.
py::object typed_cell(const py::str& text);
// A sheet name as Excel writes it in a reference ('' doubled, quoted when needed).
std::string sheet_ref(const py::str& name);
// The book and the sheet a reference (as is_reference reads it) names before its "!":
// (book or None, sheet), quotes and doubled '' undone; None for a reference without a sheet.
py::object reference_sheet(const py::str& reference);

// The areas of a union of references ($A$1:$C$4,$E$1, 表!A1,表!B2: two or more references
// as is_reference reads them, joined by commas outside quoted sheet names), or None for
// any other text.
py::object union_areas(const py::str& text);
// The words that refuse a union of areas (`areas`, as Excel writes them) where one area is
// taken: `what` (the union as the user gave it) is several areas, which to pick instead.
py::str union_refusal(const py::str& what, const py::list& areas);
// ValueError(union_refusal) for a text that is a union of references: no function a dialog
// writes reads several areas as one argument.
void refuse_union(const py::str& text);

}  // namespace vcore
