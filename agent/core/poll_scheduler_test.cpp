#include "agent/core/poll_scheduler.h"

#include <gtest/gtest.h>
