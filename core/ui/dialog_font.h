#pragma once
// The dialog base units of a font: what template positions are scaled by.
#include <QFont>

#include "core/dialog_units.h"

DialogBaseUnits BaseUnitsOf(const QFont& font);
