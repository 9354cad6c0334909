// A fake video service shared by every case of a suite, with the client in
// this process pointed at it and logged out before each case.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "fakesvc/fake_service.h"
#include "service/service.h"

namespace vd::test {

class ServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        box_ = new Sandbox();
        svc_ = new FakeService(box_->path());
    }
    static void TearDownTestSuite() {
        delete svc_;
        delete box_;
        svc_ = nullptr;
        box_ = nullptr;
    }
    void SetUp() override {
        svc_->reset();
        client_ = std::make_unique<ServiceClient>(net_, svc_->base(), [this] { return cookie_; });
        client_->setPacing(shortPauses());
    }

    // Throttled requests are tried again after these, not the program's
    // seconds, so that the cases stay quick.
    static ServicePacing shortPauses() {
        ServicePacing p;
        p.throttleWaits = {std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
        return p;
    }

    // A client of the fake service with another time limit.
    std::unique_ptr<ServiceClient> clientWithin(std::chrono::milliseconds limit) {
        auto c = std::make_unique<ServiceClient>(
            net_, svc_->base(), [this] { return cookie_; }, limit);
        c->setPacing(shortPauses());
        return c;
    }
    ServiceClient const& client() const { return *client_; }

    net::Client net_;
    std::string cookie_;  // the login cookie the clients send
    std::unique_ptr<ServiceClient> client_;

    static inline Sandbox* box_ = nullptr;
    static inline FakeService* svc_ = nullptr;
};

}  // namespace vd::test
