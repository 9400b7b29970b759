#pragma once
#include "vcore/asyncgen.hpp"
#include "vcore/cells.hpp"
#include "vcore/classes.hpp"
#include "vcore/func.hpp"
#include "vcore/runtime.hpp"
#include "vcore/site.hpp"
#include "vcore/text.hpp"
