// The thread helpers in one include: locks (mutex.h), one-shot timed
// functions (alarm.h), the thread wrapper with its run policy and
// thread_iter (thread.h), periodic loops (thread_loop.h) and interruptible
// waits (delay.h).
#pragma once

#include "stdext/lib/sarn-stdext-threads/alarm.h"
#include "stdext/lib/sarn-stdext-threads/delay.h"
#include "stdext/lib/sarn-stdext-threads/mutex.h"
#include "stdext/lib/sarn-stdext-threads/thread.h"
#include "stdext/lib/sarn-stdext-threads/thread_loop.h"
