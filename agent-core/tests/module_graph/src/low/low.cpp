// Fault: low does not use high.
#include <halvaro/high/high.hpp>
#include <halvaro/low/low.hpp>
