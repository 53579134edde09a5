#include "quorle/error.h"

#include "quorle/reject.h"
#include "quorle/tls.h"

namespace quorle {

Error::Error(const RejectError& r) : reject_(std::make_shared<const RejectError>(r)) {}

Error::Error(std::string text, const CertificateError& c)
    : text_(std::make_shared<const std::string>(std::move(text))),
      cert_(std::make_shared<const CertificateError>(c)) {}

std::string Error::Message() const {
  if (sentinel_ != nullptr) return std::string(sentinel_->text);
  if (reject_) return reject_->Error();
  if (text_) return *text_;
  return {};
}

}  // namespace quorle
