// The sink of news values now lives in core, where the agent drivers reach it too.
#pragma once

#include "core/news.h"
