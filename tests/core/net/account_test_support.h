#pragma once
// Older include path of the shared account fixture.
#include "fakes/account_fixture.h"
