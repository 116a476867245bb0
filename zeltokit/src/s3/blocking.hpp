#pragma once
// The library's pool for blocking work is public (other packages run blocking set-up on it).
#include "zelto/s3/blocking.hpp"
