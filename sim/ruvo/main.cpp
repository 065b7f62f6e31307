// The stand-in proxy core: started as `ruvo -d DIR -f -`, it reads its
// configuration as JSON from standard input, reports what it was given on
// standard output, and runs until it receives SIGTERM.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    sigaddset(&termination, SIGINT);
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);

    std::string arguments;
    for (int i = 1; i < argc; ++i) arguments += std::string(i > 1 ? " " : "") + argv[i];
    std::cout << "ruvo: arguments: " << arguments << std::endl;

    const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
    const auto config = nlohmann::ordered_json::parse(input, nullptr, /*allow_exceptions=*/false);
    if (!config.is_object()) {
        std::cerr << "ruvo: configuration is not a JSON object" << std::endl;
        return 1;
    }
    for (const auto& member : config.items()) std::cout << "ruvo: config: " << member.key() << std::endl;

    int signal = 0;
    sigwait(&termination, &signal);
    std::cout << "ruvo: stopping on signal " << signal << std::endl;
    return 0;
}
