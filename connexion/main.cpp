// brimsel-connexion: opens the login page of one web service in a window with the service's own
// persistent web data store, waits until the user has logged in, prints the session cookies as one
// JSON line on standard output and exits (0 done, 1 window closed first, 2 unknown service).
//
// Everything runs on the GTK main thread. The decisions are taken by Connexion (connexion.h); this
// file only owns the windows, the web views, the timer and the process's ends.

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connexion/connexion.h"
#include "connexion/magasin.h"
#include "connexion/profil.h"

namespace {

using namespace brimsel::connexion;

bool ecrireTout(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The program's log: one line on standard error, in one write.
void journal(std::string_view message) {
  std::string ligne = "brimsel-connexion : ";
  ligne += message;
  ligne += '\n';
  ecrireTout(STDERR_FILENO, ligne);
}

std::optional<std::string> variable(const char* nom) {
  const char* v = std::getenv(nom);
  if (!v) return std::nullopt;
  return std::string(v);
}

Instant maintenant() { return std::chrono::steady_clock::now(); }

// One entry of the menus and of the keyboard shortcuts: closes its window when `edition` is null,
// otherwise runs that editing command in the window's web view.
struct Commande {
  const char* libelle;
  guint touche;
  GdkModifierType modificateurs;
  const char* edition;
};

constexpr auto kCtrl = GDK_CONTROL_MASK;
constexpr auto kCtrlMaj = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);

const Commande kQuitter{"Quitter", GDK_KEY_q, kCtrl, nullptr};
// A null label is a separator.
const Commande kEdition[] = {
    {"Annuler", GDK_KEY_z, kCtrl, WEBKIT_EDITING_COMMAND_UNDO},
    {"Rétablir", GDK_KEY_z, kCtrlMaj, WEBKIT_EDITING_COMMAND_REDO},
    {nullptr, 0, kCtrl, nullptr},
    {"Couper", GDK_KEY_x, kCtrl, WEBKIT_EDITING_COMMAND_CUT},
    {"Copier", GDK_KEY_c, kCtrl, WEBKIT_EDITING_COMMAND_COPY},
    {"Coller", GDK_KEY_v, kCtrl, WEBKIT_EDITING_COMMAND_PASTE},
    {"Tout sélectionner", GDK_KEY_a, kCtrl, WEBKIT_EDITING_COMMAND_SELECT_ALL},
};

// A window with the web view that its commands act on.
struct Cible {
  GtkWindow* fenetre;
  WebKitWebView* vue;
};

struct Liaison {
  Cible cible;
  const Commande* commande;
};

void executerCommande(const Cible& cible, const Commande& c) {
  if (!c.edition) {
    gtk_window_close(cible.fenetre);  // as the close button: the window's delete handler decides
  } else {
    webkit_web_view_execute_editing_command(cible.vue, c.edition);
  }
}

gboolean surRaccourci(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer donnees) {
  auto* l = static_cast<Liaison*>(donnees);
  executerCommande(l->cible, *l->commande);
  return TRUE;
}

void libererLiaison(gpointer donnees, GClosure*) { delete static_cast<Liaison*>(donnees); }

void relier(GtkAccelGroup* groupe, const Cible& cible, const Commande& c) {
  GClosure* fermeture = g_cclosure_new(G_CALLBACK(surRaccourci), new Liaison{cible, &c}, libererLiaison);
  gtk_accel_group_connect(groupe, c.touche, c.modificateurs, static_cast<GtkAccelFlags>(0), fermeture);
}

// The keyboard shortcuts of a window: Ctrl takes the place of the Command key, and each shortcut
// acts on the window that has the keyboard.
void installerRaccourcis(const Cible& cible) {
  GtkAccelGroup* groupe = gtk_accel_group_new();
  relier(groupe, cible, kQuitter);
  for (const auto& c : kEdition) {
    if (c.libelle) relier(groupe, cible, c);
  }
  gtk_window_add_accel_group(cible.fenetre, groupe);
  g_object_unref(groupe);
}

void surElementMenu(GtkMenuItem*, gpointer donnees) {
  auto* l = static_cast<Liaison*>(donnees);
  executerCommande(l->cible, *l->commande);
}

GtkWidget* elementMenu(const Cible& cible, const Commande& c) {
  if (!c.libelle) return gtk_separator_menu_item_new();
  GtkWidget* element = gtk_menu_item_new_with_label(c.libelle);
  gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(element))), c.touche, c.modificateurs);
  g_signal_connect_data(element, "activate", G_CALLBACK(surElementMenu), new Liaison{cible, &c}, libererLiaison,
                        static_cast<GConnectFlags>(0));
  return element;
}

// The French main menu: the application menu with "Quitter", and "Édition".
GtkWidget* menuPrincipal(const Cible& cible) {
  GtkWidget* barre = gtk_menu_bar_new();

  GtkWidget* application = gtk_menu_item_new_with_label("Brimsel");
  GtkWidget* menuApplication = gtk_menu_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menuApplication), elementMenu(cible, kQuitter));
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(application), menuApplication);
  gtk_menu_shell_append(GTK_MENU_SHELL(barre), application);

  GtkWidget* edition = gtk_menu_item_new_with_label("Édition");
  GtkWidget* menuEdition = gtk_menu_new();
  for (const auto& c : kEdition) gtk_menu_shell_append(GTK_MENU_SHELL(menuEdition), elementMenu(cible, c));
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(edition), menuEdition);
  gtk_menu_shell_append(GTK_MENU_SHELL(barre), edition);
  return barre;
}

// The login window and its web view, popups included.
class Fenetres {
 public:
  Fenetres(Profil p, int sortie) : etat_(std::move(p)), sortie_(sortie) {}

  void ouvrir() {
    const Profil& p = etat_.profil();
    contexte_ = webkit_web_context_new_with_website_data_manager(magasinDeDonnees(p.magasin));
    if (!dossier_.empty()) {
      webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(contexte_),
                                                   (dossier_ + "/cookies.sqlite").c_str(),
                                                   WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }

    WebKitSettings* reglages = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(reglages, TRUE);
    // An empty user agent, like no user agent, leaves the engine's own.
    if (p.agent) webkit_settings_set_user_agent(reglages, p.agent->c_str());
    vue_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", contexte_, "settings", reglages, nullptr));
    g_object_unref(reglages);
    gtk_widget_set_size_request(GTK_WIDGET(vue_), 200, 200);

    fenetre_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    const std::string titre = "Connexion à " + p.titre + " — Brimsel";
    gtk_window_set_title(fenetre_, titre.c_str());
    gtk_window_set_default_size(fenetre_, 560, 760);
    const Cible cible{fenetre_, vue_};
    GtkWidget* boite = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(boite), menuPrincipal(cible), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(boite), GTK_WIDGET(vue_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(fenetre_), boite);
    installerRaccourcis(cible);
    gtk_window_set_position(fenetre_, GTK_WIN_POS_CENTER);
    g_signal_connect(fenetre_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer moi) -> gboolean {
                       return static_cast<Fenetres*>(moi)->fermetureFenetre();
                     }),
                     this);

    g_signal_connect(vue_, "create", G_CALLBACK(surCreation), this);
    // A page closing the login view's own window changes nothing: "close" is left unanswered.
    g_signal_connect(vue_, "load-changed", G_CALLBACK(surChargement), this);
    g_signal_connect(vue_, "load-failed", G_CALLBACK(surEchec), this);
    g_signal_connect(vue_, "notify::uri", G_CALLBACK(surAdresse), this);
    minuterie_ = g_timeout_add(2000, surMinuterie, this);

    webkit_web_view_load_uri(vue_, p.debut.c_str());
    gtk_widget_show_all(GTK_WIDGET(fenetre_));
    gtk_window_present(fenetre_);
  }

 private:
  // The web data store of the service: persistent, in a directory of its own, when one can be made.
  WebKitWebsiteDataManager* magasinDeDonnees(const std::string& magasin) {
    if (auto dossier = dossierMagasin(magasin, variable)) {
      if (g_mkdir_with_parents(dossier->c_str(), 0700) == 0) {
        dossier_ = *dossier;
        const std::string cache = dossier_ + "/cache";
        return webkit_website_data_manager_new("base-data-directory", dossier_.c_str(), "base-cache-directory",
                                               cache.c_str(), nullptr);
      }
      journal("magasin de données impossible à créer (" + *dossier + ") : " + std::strerror(errno) +
              " ; connexion sans mémoire");
    } else {
      journal("ni XDG_DATA_HOME ni HOME : connexion sans mémoire");
    }
    return webkit_website_data_manager_new_ephemeral();
  }

  std::string adresse() const {
    const char* uri = webkit_web_view_get_uri(vue_);
    return uri ? uri : "";
  }

  void executer(const Actions& actions) {
    for (const auto& action : actions) {
      if (auto* a = std::get_if<LireCookies>(&action)) {
        webkit_cookie_manager_get_all_cookies(webkit_web_context_get_cookie_manager(contexte_), nullptr, surCookies,
                                              new Lecture{this, a->numero});
      } else if (std::holds_alternative<LireAgent>(action)) {
        evaluer(SCRIPT_AGENT, surAgent);
      } else if (std::holds_alternative<LireVersionReddit>(action)) {
        evaluer(SCRIPT_HTML, surHtml);
      } else if (auto* c = std::get_if<Charger>(&action)) {
        webkit_web_view_load_uri(vue_, c->adresse.c_str());
      } else if (auto* t = std::get_if<Terminer>(&action)) {
        terminer(t->ligne);
      }
    }
  }

  [[noreturn]] void terminer(const std::string& ligne) {
    if (minuterie_) g_source_remove(minuterie_);
    minuterie_ = 0;
    if (!ecrireTout(sortie_, ligne + "\n")) {
      journal(std::string("résultat impossible à écrire : ") + std::strerror(errno));
      _exit(1);
    }
    ::close(sortie_);
    _exit(0);
  }

  gboolean fermetureFenetre() {
    if (etat_.fermeture()) {
      journal("fenêtre fermée sans connexion");
      _exit(1);
    }
    return TRUE;  // the result is being written; the process ends with it
  }

  void evaluer(const char* script, GAsyncReadyCallback suite) {
    webkit_web_view_evaluate_javascript(vue_, script, -1, nullptr, nullptr, nullptr, suite, this);
  }

  static std::optional<std::string> texteDe(GObject* source, GAsyncResult* resultat) {
    GError* erreur = nullptr;
    JSCValue* valeur = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), resultat, &erreur);
    std::optional<std::string> texte;
    if (valeur && jsc_value_is_string(valeur)) {
      char* s = jsc_value_to_string(valeur);
      if (s) texte = s;
      g_free(s);
    }
    if (valeur) g_object_unref(valeur);
    if (erreur) g_error_free(erreur);
    return texte;
  }

  static void surAgent(GObject* source, GAsyncResult* resultat, gpointer moi) {
    auto* f = static_cast<Fenetres*>(moi);
    f->executer(f->etat_.agentLu(texteDe(source, resultat), f->adresse(), maintenant()));
  }

  static void surHtml(GObject* source, GAsyncResult* resultat, gpointer moi) {
    auto* f = static_cast<Fenetres*>(moi);
    f->executer(f->etat_.htmlLu(texteDe(source, resultat), f->adresse(), maintenant()));
  }

  struct Lecture {
    Fenetres* fenetres;
    uint64_t numero;
  };

  static void surCookies(GObject* source, GAsyncResult* resultat, gpointer donnees) {
    std::unique_ptr<Lecture> lecture(static_cast<Lecture*>(donnees));
    GError* erreur = nullptr;
    GList* liste = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), resultat, &erreur);
    std::vector<Cookie> cookies;
    const auto texte = [](const char* s) { return std::string(s ? s : ""); };
    for (GList* l = liste; l; l = l->next) {
      auto* c = static_cast<SoupCookie*>(l->data);
      cookies.push_back({texte(soup_cookie_get_name(c)), texte(soup_cookie_get_value(c)),
                         texte(soup_cookie_get_domain(c))});
    }
    g_list_free_full(liste, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    if (erreur) g_error_free(erreur);
    Fenetres* f = lecture->fenetres;
    f->executer(f->etat_.cookiesLus(lecture->numero, cookies, f->adresse(), maintenant()));
  }

  void verifier() { executer(etat_.verifier(adresse(), maintenant())); }

  static gboolean surMinuterie(gpointer moi) {
    static_cast<Fenetres*>(moi)->verifier();
    return G_SOURCE_CONTINUE;
  }

  // Each address change posts one check to the main loop, outside the notification itself.
  static void surAdresse(GObject*, GParamSpec*, gpointer moi) {
    g_idle_add(
        +[](gpointer f) -> gboolean {
          static_cast<Fenetres*>(f)->verifier();
          return G_SOURCE_REMOVE;
        },
        moi);
  }

  static void surChargement(WebKitWebView*, WebKitLoadEvent evenement, gpointer moi) {
    auto* f = static_cast<Fenetres*>(moi);
    if (evenement == WEBKIT_LOAD_STARTED) {
      f->echec_ = false;
      f->etat_.chargementCommence();
    }
    // A failed load also ends with "finished"; only a load that succeeded counts.
    if (evenement == WEBKIT_LOAD_FINISHED && !f->echec_) {
      f->executer(f->etat_.chargementFini(f->adresse(), maintenant()));
    }
  }

  static gboolean surEchec(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer moi) {
    static_cast<Fenetres*>(moi)->echec_ = true;
    return FALSE;
  }

  // A page asks for a new window: always granted. The popup shares the login view's data store,
  // presents AGENT_FIREFOX, and may itself open further windows.
  static GtkWidget* surCreation(WebKitWebView* parent, WebKitNavigationAction*, gpointer moi) {
    auto* f = static_cast<Fenetres*>(moi);
    WebKitSettings* reglages = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(reglages, TRUE);
    webkit_settings_set_user_agent(reglages, std::string(AGENT_FIREFOX).c_str());
    auto* vue = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", parent, "settings", reglages, nullptr));
    g_object_unref(reglages);

    auto* fenetre = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(fenetre, "Connexion — Brimsel");
    gtk_window_set_default_size(fenetre, 500, 680);
    gtk_window_set_position(fenetre, GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(fenetre), GTK_WIDGET(vue));
    installerRaccourcis(Cible{fenetre, vue});
    f->surgissantes_.push_back(fenetre);
    g_signal_connect(fenetre, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer moi) {
                       auto& liste = static_cast<Fenetres*>(moi)->surgissantes_;
                       std::erase(liste, GTK_WINDOW(w));
                     }),
                     f);
    g_signal_connect(vue, "ready-to-show", G_CALLBACK(+[](WebKitWebView*, gpointer w) {
                       gtk_widget_show_all(GTK_WIDGET(w));
                       gtk_window_present(GTK_WINDOW(w));
                     }),
                     fenetre);
    g_signal_connect(vue, "create", G_CALLBACK(surCreation), f);
    g_signal_connect(vue, "close", G_CALLBACK(surFermeturePage), f);
    return GTK_WIDGET(vue);
  }

  // A page closed its window: close the popup that holds that view.
  static void surFermeturePage(WebKitWebView* vue, gpointer moi) {
    auto* f = static_cast<Fenetres*>(moi);
    for (GtkWindow* fenetre : f->surgissantes_) {
      if (gtk_bin_get_child(GTK_BIN(fenetre)) == GTK_WIDGET(vue)) {
        gtk_widget_destroy(GTK_WIDGET(fenetre));  // its destroy handler drops it from the list
        return;
      }
    }
  }

  Connexion etat_;
  int sortie_;
  std::string dossier_;
  WebKitWebContext* contexte_ = nullptr;
  GtkWindow* fenetre_ = nullptr;
  WebKitWebView* vue_ = nullptr;
  std::vector<GtkWindow*> surgissantes_;
  guint minuterie_ = 0;
  bool echec_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);

  Adresses adresses;
  if (auto origine = variable(VARIABLE_ORIGINE_TEST)) {
    if (auto test = adressesDeTest(*origine)) {
      adresses = *test;
      journal("origine de test : " + *origine);
    } else {
      journal("origine de test refusée (seul http://127.0.0.1, localhost ou [::1] avec un port) : " + *origine);
    }
  }

  auto p = profil(arguments, variable, adresses);
  if (!p) {
    std::string liste;
    for (size_t i = 0; i < arguments.size(); ++i) {
      if (i) liste += ' ';
      liste += arguments[i];
    }
    journal("service inconnu : " + liste);
    _exit(2);
  }

  // Only the result line may reach standard output: keep the real one aside and give fd 1 to
  // standard error, for the toolkit, the engine and the processes they start.
  std::signal(SIGPIPE, SIG_IGN);
  const int sortie = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  dup2(STDERR_FILENO, STDOUT_FILENO);

  g_set_prgname("brimsel-connexion");
  g_set_application_name("Brimsel");
  if (!gtk_init_check(nullptr, nullptr)) {
    journal("affichage indisponible");
    _exit(1);
  }

  static Fenetres fenetres(std::move(*p), sortie);  // lives as long as the process
  fenetres.ouvrir();
  gtk_main();
  _exit(1);  // not reached: the program ends through one of the exits above
}
