// The host's message manager (library ZqMusicCore): observers attached to
// topics receive the messages sent to them.
//
// AfxGetMessageManager() returns the process-wide object; it is never null
// and never deleted by a caller. Every operation is safe for concurrent
// calls; an observer may attach or detach observers, itself included, while
// a message is being delivered to it.
//
// Called through the table of virtual operations: the order is part of the
// interface.
#ifndef ZQ_HOST_IMESSAGEMANAGER_H_
#define ZQ_HOST_IMESSAGEMANAGER_H_

#include <string>
#include <vector>

#include "HostExport.h"
#include "Variant.h"

class IMessageObserver {
 public:
  // Called on the sender's thread during Notify. params and the values they
  // point to are valid only during the call.
  virtual void OnMessage(const std::string& topic, int param,
                         const std::vector<ZqLib::Variant>& params) = 0;

 protected:
  ~IMessageObserver() = default;
};

class IMessageManager {
 public:
  // 1. Attaches observer to topic; attaching it twice has no further
  // effect. The observer stays the caller's. Returns 1 when attached.
  virtual int AttachObserver(const std::string& topic, IMessageObserver* observer) = 0;

  // 2. Detaches observer from topic. Once it returns, the observer receives
  // no further message of that topic (unless the call came from inside that
  // observer's own delivery, which completes). Returns 1 when it was attached.
  virtual int DetachObserver(const std::string& topic, IMessageObserver* observer) = 0;

  // 3. Detaches observer from every topic. Returns the number of topics.
  virtual int DetachAll(IMessageObserver* observer) = 0;

  // 4. The number of observers attached to topic.
  virtual int ObserverCount(const std::string& topic) = 0;

  // 5. Delivers the message to every observer of topic, on the caller's
  // thread, before it returns. param is 0 for the song cache's messages.
  // Returns the number of observers that received it.
  virtual int Notify(const std::string& topic, int param,
                     std::vector<ZqLib::Variant>* params) = 0;

 protected:
  ~IMessageManager() = default;
};

ZQMUSICCORE_API IMessageManager* AfxGetMessageManager();

#endif  // ZQ_HOST_IMESSAGEMANAGER_H_
