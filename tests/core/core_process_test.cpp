#include "child_process.hpp"
