#pragma once

#include <halvaro/low/low.hpp>
