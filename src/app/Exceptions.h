// Forwarding header: the exception classes now live in settings/, the lowest layer. Kept until every
// branch includes the new path.
#pragma once

#include "settings/Exceptions.h"
