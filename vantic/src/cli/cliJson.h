// JSON values of the command line, built with the switch library's JSON
// builders; private to vantic/src/cli.
#ifndef VANTIC_CLI_CLIJSON_H
#define VANTIC_CLI_CLIJSON_H

#include <memory>
#include <string>

#include "openvswitch/json.h"

namespace Vantic {

struct JsonDeleter {
  void operator()(struct json *value) const { json_destroy(value); }
};
// Owns one JSON value; put into a parent with release().
typedef std::unique_ptr<struct json, JsonDeleter> JsonPtr;

inline JsonPtr JsonObject() { return JsonPtr(json_object_create()); }
inline JsonPtr JsonArray() { return JsonPtr(json_array_create_empty()); }

inline void PutString(struct json *object, const char *name, const std::string &value) {
  json_object_put_string(object, name, value.c_str());
}
inline void PutInt(struct json *object, const char *name, long long value) {
  json_object_put(object, name, json_integer_create(value));
}
inline void PutBool(struct json *object, const char *name, bool value) {
  json_object_put(object, name, json_boolean_create(value));
}
inline void Put(struct json *object, const char *name, JsonPtr value) {
  json_object_put(object, name, value.release());
}
inline void Add(struct json *array, JsonPtr element) { json_array_add(array, element.release()); }

// The compact text of 'value': no spaces or line breaks, members unsorted.
inline std::string JsonText(const JsonPtr &value) {
  char *text = json_to_string(value.get(), 0);
  std::string out(text);
  free(text);
  return out;
}

}  // namespace Vantic

#endif
