#pragma once
// The package compiler's log category ("st4b_compiler").
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcSt4Compiler)
