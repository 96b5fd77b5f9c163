/*
 * Producers append tasks to a queue under the thread's mutex, and one thread takes the whole queue
 * at a time, feeds it to the batch object and runs that object once the window closes. Tasks pass
 * from the queue to a list local to the loop, and are deleted as soon as they have been offered to
 * the batch. A stop shows up as a negative wait result, which ends the loop without running the
 * batch still being filled.
 */
#include "BatchTaskThread.h"

#include <cassert>
#include <exception>

#include "Logger.h"

BatchTaskThread::BatchTaskThread(const std::string &name, int batchInterval, int incomingWaitThreshold,
                                 BatchRunnable *batchTask)
    : TaskThread(name),
      _batchInterval(batchInterval),
      _incomingWaitThreshold(incomingWaitThreshold),
      _batchTask(batchTask) {
  assert(_batchInterval != 0);
  assert(_incomingWaitThreshold <= _batchInterval);
}

BatchTaskThread::~BatchTaskThread() { delete _batchTask; }

void BatchTaskThread::Accept(Runnable *task) {
  if (!task) {
    ORVA_ERROR("41001", "[%s:%p] got null task", _name.c_str(), static_cast<void *>(this));
    assert(task);
    return;
  }
  mutex_lock();
  if (_state == STOPPED) {
    // There is no scoped guard, so the mutex must be released by hand before the throw. A refused
    // task is not deleted here and stays with the caller.
    mutex_unlock();
    throw Exception("BatchTaskThread already stopped", 0);
  }
  // No Notify: the batch thread notices the task when its wait runs out.
  _taskQueue.push_back(task);
  ORVA_VERBOSE("[%s:%p] got task [%p], queue length:%d", _name.c_str(), static_cast<void *>(this),
               static_cast<void *>(task), static_cast<int>(_taskQueue.size()));
  mutex_unlock();
}

int BatchTaskThread::WaitForTask(int waitTime, std::list<Runnable *> &readyTasks) {
  mutex_lock();
  // Two passes around a single wait: the state is tested before and after it, so a stop made
  // earlier or during the wait returns -1 before the queue is touched.
  for (int pass = 0; pass < 2; pass++) {
    if (_state == STOPPED) {
      ORVA_VERBOSE("[%s:%p] terminating, discarding remaining task: queue:[%d] batch:[%d]", _name.c_str(),
                   static_cast<void *>(this), static_cast<int>(_taskQueue.size()), _batchTask->GetBatchSize());
      mutex_unlock();
      return -1;
    }
    if (pass == 0) {
      Wait(waitTime);
    }
  }
  int result = 0;
  if (!_taskQueue.empty()) {
    readyTasks.splice(readyTasks.end(), _taskQueue);
    result = 1;
  }
  mutex_unlock();
  return result;
}

void BatchTaskThread::AddReadyTaskToBatch(std::list<Runnable *> &readyTasks, int timestamp) {
  int length = static_cast<int>(readyTasks.size());
  int added = 0;
  void *self = static_cast<void *>(this);
  // A stop in mid-list leaves the remaining tasks in readyTasks, where Run deletes them at its
  // end.
  while (!readyTasks.empty() && _state == RUNNING) {
    Runnable *task = readyTasks.front();
    readyTasks.pop_front();
    try {
      _batchTask->AddTask(task);
      added++;
    } catch (const Exception &e) {
      ORVA_ERROR("41002", "[%s:%p] : fail to queue task [%p], exception [%s]", _name.c_str(), self,
                 static_cast<void *>(task), e.GetMsg().c_str());
    } catch (const std::exception &e) {
      ORVA_ERROR("41002", "[%s:%p] : fail to queue task [%p], exception [%s]", _name.c_str(), self,
                 static_cast<void *>(task), e.what());
    }
    // Reached after success and after a caught exception alike, so the batch object must not rely
    // on the task pointer once AddTask has returned.
    delete task;
  }
  ORVA_VERBOSE("[%s:%p] : added [%d/%d] tasks to the batcher, at [%d/%d] time", _name.c_str(), self, added, length,
               timestamp, _batchInterval);
}

void BatchTaskThread::Run() {
  void *self = static_cast<void *>(this);
  ORVA_VERBOSE("[%s:%p] started (batchInterval=%d waitThreshold=%d)...", _name.c_str(), self, _batchInterval,
               _incomingWaitThreshold);
  std::list<Runnable *> ready;
  for (;;) {
    int rc;
    while ((rc = WaitForTask(1, ready)) == 0) {
    }
    if (rc < 0) {
      break;
    }
    ORVA_VERBOSE("[%s:%p] adding tasks to batcher ...", _name.c_str(), self);
    _batchTask->Reset();
    AddReadyTaskToBatch(ready, 0);
    int remaining = _batchInterval;
    // A threshold of 0 or below has no usable wait: the window closes
    // at once instead of waiting without limit.
    if (_incomingWaitThreshold <= 0) {
      remaining = 0;
    }
    // With an interval of 10 and a threshold of 3, the waits are 3, 3, 3 and 1 as long as each
    // brings tasks, and the logged times are 3, 6, 9 and 10.
    while (remaining > 0) {
      int wait;
      if (_incomingWaitThreshold < remaining) {
        wait = _incomingWaitThreshold;
        remaining -= wait;
      } else {
        wait = remaining;
        remaining = 0;
      }
      rc = WaitForTask(wait, ready);
      if (rc < 0) {
        break;
      }
      // A quiet wait closes the window only; rc is 0, so the batch is still run below.
      if (rc == 0) {
        break;
      }
      AddReadyTaskToBatch(ready, _batchInterval - remaining);
    }
    if (rc < 0) {
      break;
    }
    ORVA_VERBOSE("[%s:%p] batcher run starts...: tasks in [%d] sec", _name.c_str(), self, _batchInterval - remaining);
    try {
      _batchTask->Run();
    } catch (const Exception &e) {
      ORVA_ERROR("41000", "[%s:%p] : batch task threw exception [%s]", _name.c_str(), self, e.GetMsg().c_str());
    } catch (const std::exception &e) {
      ORVA_ERROR("41000", "[%s:%p] : batch task threw exception [%s]", _name.c_str(), self, e.what());
    }
  }
  // Holds tasks only when a stop interrupted AddReadyTaskToBatch.
  for (Runnable *task : ready) {
    delete task;
  }
  ORVA_VERBOSE("[%s:%p] ended", _name.c_str(), self);
}
