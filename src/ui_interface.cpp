// ui_interface.cpp - the one signal hub of the process.
//
// It lives beside its type rather than in the start-up module so that every
// module (and every module's tests) that raises a signal links without
// pulling in start-up. It is constructed during static initialisation with
// no handlers; the entry point connects the console handlers first thing.
#include "ui_interface.h"

CClientUIInterface uiInterface;
