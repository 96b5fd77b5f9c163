#include "QurHandler.h"

#include <cassert>

QurHandler *QurHandler::_instance = nullptr;

void QurHandler::Init() {
  assert(!_instance);
  _instance = new QurHandler();
}

QurHandler *QurHandler::GetInstance() { return _instance; }
