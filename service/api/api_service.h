#pragma once

#include <string>

namespace cv {

// Runs the gRPC service on `address`; returns when the server has ended or
// could not be built.
void StartApiService(const std::string& address);

// Announces a newly installed version to the event subscribers, or stops the
// service when nobody is subscribed.
void HandleNewVersionInstalled();

}  // namespace cv
