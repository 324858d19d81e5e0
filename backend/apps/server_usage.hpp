// The options of plyvane-server, declared once for its --help, its manual page and its shell completion.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "backend/report/diff_reporter.hpp"

namespace plyv::apps {

// Holds the option table and the texts that describe the server's command line in English and
// French, and builds the usage text from them. server_usage puts the summary, the option table and
// the epilogue together, and each piece can also be fetched alone for other outputs. The table
// only describes: the argument loop in server_main.cpp compares with its own literals, so a new
// option has to be added in both places.
struct ServerOption {
    std::string name;
    std::string value;  // what follows the option, empty for a flag
    std::string value_french;
    std::string french;
    std::string english;
};

inline const std::vector<ServerOption>& server_options() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<ServerOption> options = {
        {"--host", "ADDRESS", "ADRESSE", "adresse d'écoute (par défaut : PLYV_HOST, sinon 127.0.0.1)",
         "address to listen on (default: PLYV_HOST, else 127.0.0.1)"},
        {"--port", "PORT", "PORT", "port d'écoute, 0 pour un port libre (par défaut : PLYV_PORT, sinon 8765)",
         "port to listen on, 0 for a free one (default: PLYV_PORT, else 8765)"},
        {"--version", "", "", "affiche la version et quitte", "print the version and exit"},
        {"-h, --help", "", "", "affiche cette aide", "show this help"},
    };
    return options;
}

inline std::string server_summary(bool french) {
    return french ? "sert le convertisseur Plyvane U1 et son interface web en HTTP"
                  : "serves the Plyvane U1 converter and its web interface over HTTP";
}

// The text after the option list: where the settings come from and what the exit status says.
inline std::string server_epilogue(bool french) {
    return french
               ? "Les autres réglages (dossiers, limites, Redis, métriques) viennent de l'environnement ; le paquet\n"
                 "Debian les lit dans /etc/default/plyvane, qui les liste tous avec leur valeur par défaut.\n"
                 "S'arrête proprement sur SIGINT ou SIGTERM. Code de sortie : 0 après un arrêt, 1 quand le\n"
                 "démarrage échoue (réglage ou dossier incorrect, port pris), 2 pour une ligne de commande incorrecte.\n"
               : "The other settings (folders, limits, Redis, metrics) come from the environment; the Debian package\n"
                 "reads them from /etc/default/plyvane, which lists every one with its default.\n"
                 "Stops gracefully on SIGINT or SIGTERM. Exit status: 0 after a stop, 1 when the start fails (bad\n"
                 "setting or folder, port taken), 2 for a bad command line.\n";
}

inline std::string server_usage(bool french) {
    std::string text = french ? "Utilisation : plyvane-server [--host ADRESSE] [--port PORT]\n\n"
                              : "Usage: plyvane-server [--host ADDRESS] [--port PORT]\n\n";
    std::string summary = server_summary(french);
    // Turns the first letter into a capital by its distance from a, so both summaries must start
    // with a plain letter from a to z.
    summary[0] = static_cast<char>(summary[0] - 'a' + 'A');
    text += summary + ".\n\n" + (french ? "Options :\n" : "Options:\n");
    for (const auto& o : server_options()) {
        std::string left = "  " + o.name + (o.value.empty() ? "" : " " + (french ? o.value_french : o.value));
        // Pads the left column to 22 characters, or by one space when the option is longer. The 13
        // characters of the port option, indent included, get 9 spaces.
        left.resize(std::max<std::size_t>(left.size() + 1, 22), ' ');
        text += left + (french ? o.french : o.english) + "\n";
    }
    return text + "\n" + server_epilogue(french);
}

}  // namespace plyv::apps
