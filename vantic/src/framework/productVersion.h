// The product version that the session app tells the controllers, read
// from the version file installed with the product.
#ifndef VANTIC_FRAMEWORK_PRODUCTVERSION_H
#define VANTIC_FRAMEWORK_PRODUCTVERSION_H

#include <memory>
#include <string>

namespace com {
namespace dravon {
namespace orv {
class ProductVersionMsg;
}
}  // namespace dravon
}  // namespace com

namespace Vantic {

// Built on one thread, used and destroyed there (start-up builds one while
// it creates the session app).
class ProductVersionProvider {
 public:
  static const char kVersionFile[];  // "/opt/dravon/orv_lcp_version"
  static const char kDefaultText[];  // "1.0.0.0.0.0"

  // Loads 'path'; when that yields no version, parses the default text.
  explicit ProductVersionProvider(const std::string &path = kVersionFile);
  virtual ~ProductVersionProvider();
  ProductVersionProvider(const ProductVersionProvider &) = delete;
  ProductVersionProvider &operator=(const ProductVersionProvider &) = delete;

  // Returns true when the version file exists, holds a text and that text
  // parses.
  bool Load();
  // Parses "major.minor.maintenance.patch.suffix.build" (empty parts
  // dropped; numbers signed 32-bit decimal, stored as their bit pattern;
  // missing positions 0 or ""). Returns true and replaces the message when
  // the text is legal; otherwise logs LCP00022, returns false and keeps the
  // message.
  bool Parse(const std::string &text);
  // The message, owned by the provider; present after construction.
  const com::dravon::orv::ProductVersionMsg &Get() const;

 private:
  std::string path_;
  std::unique_ptr<com::dravon::orv::ProductVersionMsg> version_;
};

}  // namespace Vantic

#endif
