#include "platform/DialUpService.h"

#include <filesystem>
#include <mutex>
#include <utility>

#include <unistd.h>

#include "platform/PppdDialUp.h"

namespace qx {

int TDialUpService::EnumEntries(std::vector<std::string>& /*names*/) {
    return DialUpNotAvailable;
}

int TDialUpService::GetEntryDialParams(TDialUpParams& /*params*/) {
    return DialUpNotAvailable;
}

int TDialUpService::Dial(const TDialUpParams& /*params*/, TDialUpNotify /*notify*/,
                         TDialUpHandle& /*connection*/) {
    return DialUpNotAvailable;
}

int TDialUpService::GetProjection(TDialUpHandle /*connection*/, TDialUpProjection& /*projection*/) {
    return DialUpNotAvailable;
}

int TDialUpService::HangUp(TDialUpHandle /*connection*/) {
    return DialUpNotAvailable;
}

int TDialUpService::GetConnectStatus(TDialUpHandle /*connection*/, TDialUpStatus& /*status*/) {
    return DialUpNotAvailable;
}

int TDialUpService::GetErrorString(int /*code*/, std::string& /*text*/) {
    return DialUpNotAvailable;
}

int TDialUpService::CreatePhonebookEntry() {
    return DialUpNotAvailable;
}

namespace {

std::mutex ServiceLock;
std::shared_ptr<TDialUpService> Service;
bool Chosen = false;  // the default is made once, and never over an installed backend

}  // namespace

std::shared_ptr<TDialUpService> ActiveDialUpService() {
    std::lock_guard<std::mutex> lock(ServiceLock);
    if (!Chosen) {
        Chosen = true;
        Service = MakeDefaultDialUpService();
    }
    return Service;
}

void InstallDialUpService(std::shared_ptr<TDialUpService> service) {
    std::shared_ptr<TDialUpService> old;
    {
        std::lock_guard<std::mutex> lock(ServiceLock);
        Chosen = true;
        old = std::exchange(Service, std::move(service));
    }
    // Released outside the lock: a backend's destructor waits for its connections to end.
}

std::shared_ptr<TDialUpService> MakeDefaultDialUpService(const std::string& program) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(program, error) || ::access(program.c_str(), X_OK) != 0)
        return nullptr;
    TPppdPaths paths;
    paths.Program = program;
    return std::make_shared<TPppdDialUp>(paths);
}

}  // namespace qx
