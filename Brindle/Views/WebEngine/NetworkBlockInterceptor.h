#pragma once

// The network block of one preview's web profile: every request the page makes (documents,
// frames, images, scripts, fetches, sockets, workers) is checked against the compiled rule list
// before it leaves the process, and refused when a rule matches.

#include "Views/NetworkBlockRuleList.h"

#include <QWebEngineUrlRequestInterceptor>

#include <memory>

namespace brindle {

class NetworkBlockInterceptor : public QWebEngineUrlRequestInterceptor {
public:
    NetworkBlockInterceptor(std::shared_ptr<const NetworkBlockRuleList> rules, QObject* parent);

    void interceptRequest(QWebEngineUrlRequestInfo& info) override;
    /// The decision for one request URL.
    bool shouldBlock(const QUrl& url) const;

private:
    std::shared_ptr<const NetworkBlockRuleList> rules_;
};

} // namespace brindle
