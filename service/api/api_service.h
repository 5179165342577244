#pragma once

#include <string>

namespace cv {

// Runs the gRPC service on `address`; returns when the server has ended or
// could not be built.
void StartApiService(const std::string& address);

// Asks a running server to shut down (calls in progress get 5 seconds).
void ShutdownApiServer();

// Announces a newly installed version to the event subscribers, or stops the
// service when nobody is subscribed.
void HandleNewVersionInstalled();

// Whether the call gate lets the rpc of this name through.
bool IsCallAllowed(const std::string& name);

} // namespace cv
