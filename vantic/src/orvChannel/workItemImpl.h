// Work items: the jobs that the work group runs, one Run per item.
#ifndef VANTIC_ORVCHANNEL_WORKITEMIMPL_H
#define VANTIC_ORVCHANNEL_WORKITEMIMPL_H

#include <boost/intrusive_ptr.hpp>

#include "framework/logger.h"
#include "orvChannel/refCounter.h"

namespace ORVChannel {

// A job for the work group; held by std::shared_ptr. Run must not let an
// exception escape: the worker has no handler and the process would end.
class WorkItem {
 public:
  virtual ~WorkItem() {}
  virtual void Run() = 0;
};

// Runs one argument-less method of a counted owner, which the item keeps
// alive until it is destroyed.
template <typename T>
class WorkItemImpl : public WorkItem {
 public:
  typedef void (T::*Method)();

  WorkItemImpl(Method method, const boost::intrusive_ptr<T> &owner) : method_(method), owner_(owner) {}
  WorkItemImpl(const WorkItemImpl &) = delete;
  WorkItemImpl &operator=(const WorkItemImpl &) = delete;

  void Run() override {
    VANTIC_ASSERT(owner_);
    ((*owner_).*method_)();
  }

 private:
  Method method_;
  boost::intrusive_ptr<T> owner_;
};

}  // namespace ORVChannel

#endif
