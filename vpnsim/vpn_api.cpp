extern "C" int GetCorvaneApiVersion() { return 1; }
