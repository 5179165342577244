// Captures what the process writes to standard output while it lives.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace cvtest {

class StdoutCapture {
public:
    StdoutCapture()
    {
        // Text already buffered belongs to the old output; unflushed, it would end up in the
        // capture file.
        std::fflush(stdout);
        char templ[] = "/tmp/cv_gui_stdout_XXXXXX";
        fd_ = ::mkstemp(templ);
        path_ = templ;
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(fd_, STDOUT_FILENO);
    }
    ~StdoutCapture()
    {
        restore();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // Everything written so far.
    std::string text()
    {
        // Each call reads the file from its start through a separate stream, so it returns the
        // whole text again and leaves the write position alone.
        std::fflush(stdout);
        std::ifstream in(path_);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }
    void restore()
    {
        // Makes a second call harmless, as when the destructor follows an explicit restore().
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

private:
    int fd_ = -1;
    int saved_ = -1;
    std::string path_;
};

} // namespace cvtest
