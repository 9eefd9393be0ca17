#include "platform/multidl/MultiDownload.h"

#include "platform/multidl/Session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace multidl {

multi_download::multi_download(boost::asio::io_context& io) : io_(io) {}

multi_download::~multi_download() {
    stop();
}

// The mutex guards only the pointer. The returned copy keeps the session alive while the caller
// uses it, even if start() swaps in another meanwhile.
std::shared_ptr<session> multi_download::current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_;
}

void multi_download::start(const std::string& url, const settings& s) {
    if (auto old = current()) {
        old->requestStop();
        old->closeFiles();
    }
    auto next = std::make_shared<session>(io_, url, s);
    struct stat st {};
    const bool created = ::stat(s.data_file.c_str(), &st) != 0 && errno == ENOENT;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        session_ = next;
        createdDataFile_ = created;
    }
    next->open();
    next->begin();
}

void multi_download::stop() {
    if (auto s = current())
        s->requestStop();
}

void multi_download::close() {
    if (auto s = current())
        s->closeFiles();
}

int64_t multi_download::file_size() const {
    auto s = current();
    return s ? s->fileSize() : -1;
}

int64_t multi_download::bytes_download() const {
    auto s = current();
    return s ? s->bytesDone() : 0;
}

std::string multi_download::file_name() const {
    auto s = current();
    return s ? s->dataFile() : std::string();
}

int multi_download::download_rate() const {
    auto s = current();
    return s ? s->rate() : 0;
}

int multi_download::connections_in_use() const {
    auto s = current();
    return s ? s->connectionsInUse() : 0;
}

bool multi_download::remove_unused_data_file() {
    std::shared_ptr<session> s;
    bool created = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        s = session_;
        created = createdDataFile_;
    }
    if (!s || !created || s->bytesDone() != 0 || s->dataFile().empty())
        return false;
    const multidl::result r = s->outcome();
    if (r == multidl::result::running || r == multidl::result::complete)
        return false;
    struct stat st {};
    if (!s->metaFile().empty() && ::stat(s->metaFile().c_str(), &st) == 0)
        return false;
    return ::unlink(s->dataFile().c_str()) == 0;
}

multidl::result multi_download::result() const {
    auto s = current();
    return s ? s->outcome() : multidl::result::none;
}

std::string multi_download::error_message() const {
    auto s = current();
    return s ? s->error() : std::string();
}

}  // namespace multidl
