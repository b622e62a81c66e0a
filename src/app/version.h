// The product's version as the application names it; the one value lives in
// core/version.h, where the libraries below the application read it too.
#pragma once

#include "core/version.h"

namespace tavrin::app {

using core::TAVRIN_VERSION;

}  // namespace tavrin::app
