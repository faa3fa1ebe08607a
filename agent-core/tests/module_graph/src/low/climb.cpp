// Fault: a private header of another module.
#include "../high/private.hpp"
