#include "Views/WebEngine/NetworkBlockInterceptor.h"

#include <QUrl>

namespace brindle {

NetworkBlockInterceptor::NetworkBlockInterceptor(std::shared_ptr<const NetworkBlockRuleList> rules, QObject* parent)
    : QWebEngineUrlRequestInterceptor(parent), rules_(std::move(rules)) {}

bool NetworkBlockInterceptor::shouldBlock(const QUrl& url) const {
    // Without a list nothing is let through (the interceptor is only ever made with one), nor is
    // a URL that does not even parse.
    if (!rules_ || !url.isValid() || url.isEmpty()) return true;
    return rules_->blocks(url.toString(QUrl::FullyEncoded).toStdString());
}

void NetworkBlockInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info) {
    if (shouldBlock(info.requestUrl())) info.block(true);
}

} // namespace brindle
