/*
 * Runs queued tasks on one thread and owns them once they are accepted. Accept and Stop change the
 * queue or the state under the Thread lock and wake Run, which takes the whole queue in one swap
 * and runs the tasks with the lock released, so that new ones can be queued meanwhile. A stop lets
 * the running task finish; tasks already taken are then deleted by Run, while those still queued
 * stay until Clear.
 */
#include "TaskThread.h"

#include <cassert>
#include <exception>

#include "Logger.h"

TaskThread::TaskThread(const std::string &name) : Thread(JOINABLE, nullptr, 0), _state(RUNNING), _name(name) {}

void TaskThread::Accept(Runnable *task) {
  if (!task) {
    ORVA_ERROR("41003", "TaskThread [%s:%p] got null task", _name.c_str(), static_cast<void *>(this));
    // Where assertions are compiled out, a null task is logged and dropped, and the queue stays as
    // it was.
    assert(task);
    return;
  }
  mutex_lock();
  if (_state == STOPPED) {
    mutex_unlock();
    throw Exception("TaskThread already stopped", 0);
  }
  _taskQueue.push_back(task);
  Notify();
  // Logged before the unlock: once the lock is free, the thread may run and delete the task.
  ORVA_VERBOSE("TaskThread [%s:%p] got task [%p], queue length:[%d]", _name.c_str(), static_cast<void *>(this),
               static_cast<void *>(task), static_cast<int>(_taskQueue.size()));
  mutex_unlock();
}

void TaskThread::Stop() {
  mutex_lock();
  _state = STOPPED;
  Notify();
  ORVA_VERBOSE("TaskThread [%s:%p] is requested to stop", _name.c_str(), static_cast<void *>(this));
  mutex_unlock();
}

void TaskThread::Clear() {
  mutex_lock();
  for (Runnable *task : _taskQueue) {
    delete task;
  }
  _taskQueue.clear();
  mutex_unlock();
}

void TaskThread::Run() {
  setLoggerContext(_name);
  void *self = static_cast<void *>(this);
  ORVA_VERBOSE("TaskThread [%s:%p] starts processing tasks", _name.c_str(), self);
  for (;;) {
    mutex_lock();
    // Tested before the first wait as well: a task or a stop that came before this point has
    // already sent its signal, and Wait would clear the notified flag and sleep on.
    while (_taskQueue.empty() && _state == RUNNING) {
      Wait(0);
    }
    if (_state == STOPPED) {
      // Leaves the loop with the lock held; the code after it reads the queue size and then
      // unlocks.
      break;
    }
    std::list<Runnable *> local;
    local.swap(_taskQueue);
    mutex_unlock();
    while (!local.empty()) {
      Runnable *task = local.front();
      local.pop_front();
      if (_state == STOPPED) {
        // Discarded at a stop: never run, and owned by nobody else.
        delete task;
        continue;
      }
      ORVA_VERBOSE("TaskThread [%s:%p] is going to run task [%p]", _name.c_str(), self, static_cast<void *>(task));
      // A task that throws one of these two kinds is logged and deleted, and the next one runs.
      // Anything else passes on to Trampoline, which calls Cleanup and rethrows.
      try {
        task->Run();
      } catch (const Exception &e) {
        ORVA_ERROR("41004", "TaskThread [%s:%p] : task [%p] threw exception [%s]", _name.c_str(), self,
                   static_cast<void *>(task), e.GetMsg().c_str());
      } catch (const std::exception &e) {
        ORVA_ERROR("41004", "TaskThread [%s:%p] : task [%p] threw exception [%s]", _name.c_str(), self,
                   static_cast<void *>(task), e.what());
      }
      ORVA_VERBOSE("TaskThread [%s:%p] is deleting task [%p]", _name.c_str(), self, static_cast<void *>(task));
      delete task;
    }
  }
  ORVA_VERBOSE("TaskThread [%s:%p] terminating, discarding remaining [%d] task", _name.c_str(), self,
               static_cast<int>(_taskQueue.size()));
  mutex_unlock();
  ORVA_VERBOSE("TaskThread [%s:%p] ended", _name.c_str(), self);
}
