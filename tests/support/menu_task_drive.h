// Driving the menu task (11) from a test: waits for the messages it handled, and a remote menu
// request (command 23) as a call task sends it.
#pragma once

#include <gtest/gtest.h>

#include <functional>

class TaskRunner;

// runs send, then waits until the task has handled count more messages. Command 8 (which does
// nothing) goes first through the queue: the menu thread then runs after what this thread did
// so far, an order the pseudo-terminal hides from the thread sanitizer.
::testing::AssertionResult MenuTask_Handled(const std::function<void()>& send, int count = 1, int ms = 5000);

// waits up to ms until the menu task has handled everything queued for it so far, however
// many messages that is: an icon-position question (command 20, which draws nothing) from
// the caller's task is answered after them. true when it was
bool MenuTask_Drained(TaskRunner& caller, int ms = 5000);

// command 23 for remote menu id rm_id from the caller's task (device type 1, the push flag
// set, device address addr), waiting up to ms for its acknowledgement: 1 answered, 0 not
int MenuTask_Remote(TaskRunner& caller, int rm_id, int addr, int ms = 5000);
