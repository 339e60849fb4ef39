// version.cpp - the client's name and build texts (see version.h).
#include "version.h"

const std::string CLIENT_NAME("Kovrel");

// The build text is its own constant and is not derived from CLIENT_VERSION.
const std::string CLIENT_BUILD("1.6.1.1");

// Date, time of day and UTC offset of the build.
const std::string CLIENT_DATE(__DATE__ ", " __TIME__ " +0000");
