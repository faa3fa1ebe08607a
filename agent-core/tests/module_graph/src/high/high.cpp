#include <halvaro/high/high.hpp>
#include <halvaro/low/low.hpp>
