#include "QuardHandler.h"

#include "Logger.h"
#include "Util.h"

QuardHandler *QuardHandler::GetInstance() {
  static QuardHandler *instance = new QuardHandler();
  return instance;
}

void QuardHandler::AddNewRequest(const std::shared_ptr<VifRequest> &request) {
  _requests++;
  if (!Util::IsKry()) {
    ORVA_VERBOSE("[%s] ignored detach request [%s] of port [%s] for non-KRY host\n", "AddNewRequest",
                 request->opId.c_str(), request->logicalPortUuid.c_str());
  }
}
