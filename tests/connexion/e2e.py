#!/usr/bin/env python3
"""End-to-end runs of brimsel-connexion under a virtual X server.

Each scenario starts its own Xvfb (a free display chosen by the server itself) and a small HTTP
server on 127.0.0.1 that plays a service's login pages, then runs the real program with the
test-only variable BRIMSEL_CONNEXION_TEST_ORIGIN pointing every service host at that server, and
checks its standard output, standard error and exit status. Every wait is bounded; the program's
process group (WebKit's helper processes included) is killed at the end of each run, and the
temporary directories are removed.

Usage: e2e.py <brimsel-connexion> <fermer_fenetre> <scenario>
"""

import http.server
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

AGENT_CHROME = ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                "Chrome/141.0.0.0 Safari/537.36")
AGENT_FIREFOX = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10.15; rv:140.0) Gecko/20100101 Firefox/140.0"
DELAI_PROGRAMME = 60  # seconds one run of the program may take at most
AGE = "Max-Age=86400; Path=/"

PROGRAMME = ""
FERMER = ""


class Echec(Exception):
    pass


def verifier(condition, message):
    if not condition:
        raise Echec(message)


# --- the scripted service -------------------------------------------------------------------

class Service:
    """What the HTTP server answers; each scenario fills `pages` with path -> handler."""

    def __init__(self):
        self.pages = {}
        self.requetes = []  # (method, path, user agent, cookie header)
        self.valeurs = {}   # values posted by pages (user agents read by scripts)
        self.verrou = threading.Lock()
        self.vu = threading.Event()  # set when `attendu` is requested
        self.attendu = None

    def noter(self, methode, chemin, agent, cookies):
        with self.verrou:
            self.requetes.append((methode, chemin, agent, cookies))
        if self.attendu and chemin.split("?")[0] == self.attendu:
            self.vu.set()

    def chemins(self):
        with self.verrou:
            return [r[1].split("?")[0] for r in self.requetes]

    def agents(self, chemin):
        with self.verrou:
            return [r[2] for r in self.requetes if r[1].split("?")[0] == chemin]

    def cookies_recus(self, chemin, depuis=0):
        """Cookie headers of the requests for `chemin`, from request number `depuis` on."""
        with self.verrou:
            return [r[3] for r in self.requetes[depuis:] if r[1].split("?")[0] == chemin]


def page(html, cookies=(), statut=200, lieu=None):
    return {"statut": statut, "html": html, "cookies": list(cookies), "lieu": lieu}


def formulaire(action, delai_ms=150):
    """A login page that submits itself, as a user would."""
    return ("<html><body><form id='f' method='post' action='%s'>"
            "<input name='u' value='alice'><input name='p' value='secret'></form>"
            "<script>setTimeout(function(){document.getElementById('f').submit();}, %d);</script>"
            "</body></html>" % (action, delai_ms))


def servir(service):
    class Gestionnaire(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def repondre(self):
            longueur = int(self.headers.get("Content-Length") or 0)
            corps = self.rfile.read(longueur) if longueur else b""
            chemin = urllib.parse.urlsplit(self.path).path
            service.noter(self.command, self.path, self.headers.get("User-Agent", ""),
                          self.headers.get("Cookie", ""))
            if chemin == "/valeur" and self.command == "POST":
                cle = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query).get("cle", [""])[0]
                with service.verrou:
                    service.valeurs[cle] = corps.decode("utf-8", "replace")
                reponse = page("ok")
            else:
                fabrique = service.pages.get(chemin)
                reponse = fabrique(self) if fabrique else page("<html><body>rien</body></html>", statut=404)
            donnees = reponse["html"].encode("utf-8")
            self.send_response(reponse["statut"])
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(donnees)))
            self.send_header("Cache-Control", "no-store")
            for c in reponse["cookies"]:
                self.send_header("Set-Cookie", c)
            if reponse["lieu"]:
                self.send_header("Location", reponse["lieu"])
            self.end_headers()
            self.wfile.write(donnees)

        do_GET = repondre
        do_POST = repondre

    serveur = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Gestionnaire)
    serveur.daemon_threads = True
    threading.Thread(target=serveur.serve_forever, daemon=True).start()
    return serveur


# --- the X server and the program -----------------------------------------------------------

class Ecran:
    def __enter__(self):
        lecture, ecriture = os.pipe()
        self.processus = subprocess.Popen(
            ["Xvfb", "-displayfd", str(ecriture), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=(ecriture,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(ecriture)
        texte = b""
        limite = time.monotonic() + 20
        try:
            while not texte.endswith(b"\n"):
                reste = limite - time.monotonic()
                verifier(reste > 0, "Xvfb did not report its display in time")
                prets, _, _ = select.select([lecture], [], [], reste)
                if prets:
                    morceau = os.read(lecture, 64)
                    verifier(morceau, "Xvfb exited before reporting its display")
                    texte += morceau
        except BaseException:
            self.arreter()
            raise
        finally:
            os.close(lecture)
        self.affichage = ":" + texte.decode().strip()
        return self

    def arreter(self):
        if self.processus.poll() is None:
            self.processus.terminate()
            try:
                self.processus.wait(10)
            except subprocess.TimeoutExpired:
                self.processus.kill()
                self.processus.wait()

    def __exit__(self, *exc):
        self.arreter()


class Run:
    def __init__(self, code, sortie, erreurs):
        self.code, self.sortie, self.erreurs = code, sortie, erreurs

    def resultat(self):
        lignes = self.sortie.split("\n")
        verifier(len(lignes) == 2 and lignes[1] == "",
                 "stdout is not exactly one line: %r (stderr: %s)" % (self.sortie, self.erreurs))
        return json.loads(lignes[0])


def environnement(dossier, affichage=None, origine=None, extra=None):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.path.join(dossier, "home"),
        "XDG_DATA_HOME": os.path.join(dossier, "data"),
        "XDG_CACHE_HOME": os.path.join(dossier, "cache"),
        "XDG_CONFIG_HOME": os.path.join(dossier, "config"),
        "XDG_RUNTIME_DIR": os.path.join(dossier, "run"),
        "NO_AT_BRIDGE": "1",
        "GTK_A11Y": "none",
        "LANG": "C.UTF-8",
    }
    for cle in ("home", "run"):
        os.makedirs(os.path.join(dossier, cle), mode=0o700, exist_ok=True)
    if affichage:
        env["DISPLAY"] = affichage
    if origine:
        env["BRIMSEL_CONNEXION_TEST_ORIGIN"] = origine
    env.update(extra or {})
    return env


def lancer(arguments, env, pendant=None):
    """Runs the program to its end (bounded); `pendant` runs meanwhile, given the process."""
    with tempfile.TemporaryFile() as sortie, tempfile.TemporaryFile() as erreurs:
        processus = subprocess.Popen([PROGRAMME] + arguments, env=env, stdin=subprocess.DEVNULL,
                                     stdout=sortie, stderr=erreurs, start_new_session=True)
        try:
            if pendant:
                pendant(processus)
            code = processus.wait(DELAI_PROGRAMME)
        except subprocess.TimeoutExpired:
            code = None
        finally:
            # The program and whatever it started (the engine's web and network processes).
            try:
                os.killpg(processus.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            processus.wait()
        sortie.seek(0)
        erreurs.seek(0)
        run = Run(code, sortie.read().decode("utf-8", "replace"), erreurs.read().decode("utf-8", "replace"))
    verifier(run.code is not None, "the program did not end within %d s; stderr: %s" % (DELAI_PROGRAMME, run.erreurs))
    return run


def avec_service(fonction):
    """Runs a scenario with a fresh directory, X server and HTTP server."""
    dossier = tempfile.mkdtemp(prefix="brimsel-connexion-test-")
    try:
        service = Service()
        serveur = servir(service)
        try:
            with Ecran() as ecran:
                origine = "http://127.0.0.1:%d" % serveur.server_address[1]
                fonction(service, dossier, ecran.affichage, origine)
        finally:
            serveur.shutdown()
            serveur.server_close()
    finally:
        shutil.rmtree(dossier, ignore_errors=True)


# --- scenarios --------------------------------------------------------------------------------

def scenario_inconnu():
    dossier = tempfile.mkdtemp(prefix="brimsel-connexion-test-")
    try:
        env = environnement(dossier)  # no DISPLAY: an unknown service never needs one
        for arguments, attendu in (
                (["--instagram", "a  b", "c"], "brimsel-connexion : service inconnu : --instagram a  b c\n"),
                ([], "brimsel-connexion : service inconnu : \n"),
                (["x", "--google"], "brimsel-connexion : service inconnu : x --google\n")):
            run = lancer(arguments, env)
            verifier(run.code == 2, "exit status %r for %r" % (run.code, arguments))
            verifier(run.sortie == "", "stdout not empty: %r" % run.sortie)
            verifier(run.erreurs == attendu, "stderr %r, expected %r" % (run.erreurs, attendu))
        verifier(not os.path.exists(os.path.join(dossier, "data", "brimsel-connexion")),
                 "a data store was created for an unknown service")
    finally:
        shutil.rmtree(dossier, ignore_errors=True)


def pages_instagram(service, deja_connecte):
    def boite(requete):
        # A page script sets one cookie of its own and logs to the console.
        script = ("<script>console.log('inbox'); document.cookie = 'ig_did=JS-1; max-age=86400; path=/';"
                  "</script>")
        if deja_connecte or "sessionid=" in (requete.headers.get("Cookie") or ""):
            return page("<html><body>boite" + script + "</body></html>")
        return page("<html><body>" + script + "</body></html>" + formulaire("/accounts/login/ajax/"))

    service.pages["/direct/inbox/"] = boite
    service.pages["/accounts/login/ajax/"] = lambda r: page(
        "", statut=302, lieu="/direct/inbox/?ok=1",
        cookies=["sessionid=S%3A1; HttpOnly; " + AGE, "csrftoken=a/b; " + AGE, "ds_user_id=42; " + AGE,
                 "mid=M; " + AGE, "other=not-wanted; " + AGE, "wd=; " + AGE])


def scenario_instagram():
    attendu = {"cookies": {"sessionid": "S%3A1", "csrftoken": "a/b", "ds_user_id": "42", "mid": "M",
                           "ig_did": "JS-1"}, "platform": "instagram"}

    def corps(service, dossier, affichage, origine):
        env = environnement(dossier, affichage, origine)
        pages_instagram(service, deja_connecte=False)
        run = lancer(["/opt/host/brimsel-connexion-meta.py", "--instagram"], env)
        verifier(run.code == 0, "exit status %r; stderr: %s" % (run.code, run.erreurs))
        verifier(run.resultat() == attendu, "result %r" % run.resultat())
        verifier("a\\/b" in run.sortie, "slashes are not escaped: %r" % run.sortie)
        verifier("/accounts/login/ajax/" in service.chemins(), "the login form was not posted")
        agents = service.agents("/direct/inbox/")
        verifier(agents and all(a == AGENT_CHROME for a in agents), "user agents %r" % agents)
        magasin = os.path.join(dossier, "data", "brimsel-connexion", "4252494D-5345-4C00-0000-000000000002")
        verifier(os.path.isfile(os.path.join(magasin, "cookies.sqlite")), "no cookie file in %s" % magasin)
        verifier(os.stat(magasin).st_mode & 0o077 == 0, "the store directory is open to others")

        # Second run on the same store: the site sets nothing; the stored session is enough.
        second = Service()
        pages_instagram(second, deja_connecte=True)
        service.pages = second.pages
        avant = len(service.chemins())  # requests so far, the first run's
        run = lancer(["brimsel-connexion-meta.py", "--instagram"], env)
        verifier(run.code == 0, "second run: exit status %r; stderr: %s" % (run.code, run.erreurs))
        verifier(run.resultat() == attendu, "second run: result %r" % run.resultat())
        verifier("/accounts/login/ajax/" not in service.chemins()[avant:], "the second run logged in again")
        # The program may end on the stored cookies before its page request has even left: every
        # request of this run that did reach the site carries the stored session.
        envoyes = service.cookies_recus("/direct/inbox/", depuis=avant)
        verifier(all("sessionid=S%3A1" in c for c in envoyes),
                 "the stored session was not sent back: %r" % envoyes)

    avec_service(corps)


def scenario_fermeture(mode=None):
    def corps(service, dossier, affichage, origine):
        env = environnement(dossier, affichage, origine)
        service.pages["/direct/inbox/"] = lambda r: page("<html><body>en attente</body></html>")
        service.attendu = "/direct/inbox/"

        def fermer(processus):
            verifier(service.vu.wait(DELAI_PROGRAMME), "the start page was never requested")
            # A key press that arrives before the window has taken the keyboard is lost: try a
            # few times, each bounded.
            for _ in range(5):
                outil = subprocess.run([FERMER, "Connexion à Instagram — Brimsel", "20000"] + ([mode] if mode else []),
                                       env=env, timeout=30)
                verifier(outil.returncode == 0, "the login window was not found (%d)" % outil.returncode)
                try:
                    processus.wait(5)
                    return
                except subprocess.TimeoutExpired:
                    pass

        run = lancer(["brimsel-connexion-meta.py", "--instagram"], env, pendant=fermer)
        verifier(run.code == 1, "exit status %r; stderr: %s" % (run.code, run.erreurs))
        verifier(run.sortie == "", "stdout not empty: %r" % run.sortie)
        verifier("brimsel-connexion : fenêtre fermée sans connexion\n" in run.erreurs, "stderr: %s" % run.erreurs)

    avec_service(corps)


def scenario_reddit():
    version = "2024-05-06T07:08:09.123Z"

    def corps(service, dossier, affichage, origine):
        env = environnement(dossier, affichage, origine)
        service.pages["/login/"] = lambda r: page(formulaire("/login"))
        service.pages["/login"] = lambda r: page(
            "", statut=302, lieu="/",
            cookies=["reddit_session=R1; HttpOnly; " + AGE, "loid=L1; " + AGE, "foo=bar; " + AGE])
        service.pages["/"] = lambda r: page("<html><body>accueil</body></html>")
        service.pages["/chat/"] = lambda r: page(
            "<html><head><script>window.___r = {\"clientVersion\":\"%s\"};</script></head>"
            "<body>chat</body></html>" % version,
            cookies=["csrf_token=C1; " + AGE])
        run = lancer(["brimsel-connexion-reddit.py"], env)
        verifier(run.code == 0, "exit status %r; stderr: %s" % (run.code, run.erreurs))
        attendu = {"cookies": {"reddit_session": "R1", "loid": "L1", "csrf_token": "C1",
                               "brimsel_client_version": version}, "platform": "reddit"}
        verifier(run.resultat() == attendu, "result %r" % run.resultat())
        verifier("/chat/" in service.chemins(), "the chat page was not opened")

    avec_service(corps)


def scenario_linkedin():
    agent = "Mozilla/5.0 (X11; Linux x86_64) brimsel-test/1.0"

    def corps(service, dossier, affichage, origine):
        env = environnement(dossier, affichage, origine, {"BRIMSEL_LINKEDIN_AGENT": agent})
        service.pages["/login"] = lambda r: page(formulaire("/checkpoint/lg/login-submit"))
        service.pages["/checkpoint/lg/login-submit"] = lambda r: page(
            "", statut=302, lieu="/checkpoint/challenge/",
            cookies=["li_at=LI; HttpOnly; " + AGE, 'JSESSIONID="ajax:1"; ' + AGE, "lang=v=2&lang=fr-fr; " + AGE,
                     "x:y=bad-name; " + AGE])
        # The session cookies are there while the checkpoint page is shown: the login must wait
        # past at least one timer tick until the feed.
        service.pages["/checkpoint/challenge/"] = lambda r: page(
            "<html><body>défi<script>setTimeout(function(){location='/feed/';}, 2500);</script></body></html>")
        service.pages["/feed/"] = lambda r: page("<html><body>fil</body></html>")
        run = lancer(["brimsel-connexion-linkedin.py"], env)
        verifier(run.code == 0, "exit status %r; stderr: %s" % (run.code, run.erreurs))
        attendu = {"cookies": {"li_at": "LI", "JSESSIONID": '"ajax:1"', "lang": "v=2&lang=fr-fr",
                               "brimsel_user_agent": agent}, "platform": "linkedin"}
        verifier(run.resultat() == attendu, "result %r" % run.resultat())
        verifier("/feed/" in service.chemins(), "the result came before the feed was reached")
        agents = service.agents("/login")
        verifier(agents and all(a == agent for a in agents), "user agents %r" % agents)

    avec_service(corps)


def scenario_google():
    def corps(service, dossier, affichage, origine):
        env = environnement(dossier, affichage, origine)
        noms = ["SID", "HSID", "SSID", "APISID", "SAPISID", "OSID"]

        def choix(requete):
            suite = urllib.parse.parse_qs(urllib.parse.urlsplit(requete.path).query).get("continue", [""])[0]
            with service.verrou:
                service.valeurs["continue"] = suite
            return page("<html><body><script>setTimeout(function(){location=%s;}, 100);</script></body></html>"
                        % json.dumps(suite), cookies=["%s=%s-v; %s" % (n, n, AGE) for n in noms] + ["NID=n; " + AGE])

        service.pages["/AccountChooser"] = choix
        service.pages["/web/config"] = lambda r: page("<html><body>messages</body></html>")
        run = lancer(["brimsel-connexion.py"], env)
        verifier(run.code == 0, "exit status %r; stderr: %s" % (run.code, run.erreurs))
        verifier(run.resultat() == {"cookies": {n: n + "-v" for n in noms}}, "result %r" % run.resultat())
        with service.verrou:
            suite = service.valeurs.get("continue")
        verifier(suite == origine + "/web/config", "continue address %r" % suite)
        agents = service.agents("/AccountChooser")
        verifier(agents and all(a == AGENT_FIREFOX for a in agents), "user agents %r" % agents)

    avec_service(corps)


def scenario_popup():
    """X: the login happens in a popup that the page opens and later closes itself."""

    def corps(service, dossier, affichage, origine):
        env = environnement(dossier, affichage, origine)
        env.pop("BRIMSEL_X_AGENT", None)
        service.pages["/i/flow/login"] = lambda r: page(
            "<html><body>x<script>"
            "fetch('/valeur?cle=principale', {method: 'POST', body: navigator.userAgent});"
            "window.open('/popup/auth', 'auth');</script></body></html>")
        service.pages["/popup/auth"] = lambda r: page(
            "<html><body>popup<script>"
            "fetch('/valeur?cle=popup', {method: 'POST', body: navigator.userAgent})"
            ".then(function(){ location = '/popup/done'; });</script></body></html>")
        service.pages["/popup/done"] = lambda r: page(
            "<html><body><script>window.opener.location = '/home'; window.close();</script></body></html>",
            cookies=["auth_token=T1; HttpOnly; " + AGE, "ct0=C0; " + AGE, "twid=u%3D7; " + AGE,
                     "unrelated=u; " + AGE])
        service.pages["/home"] = lambda r: page("<html><body>accueil</body></html>")
        run = lancer(["brimsel-connexion-x.py"], env)
        verifier(run.code == 0, "exit status %r; stderr: %s" % (run.code, run.erreurs))
        attendu = {"cookies": {"auth_token": "T1", "ct0": "C0", "twid": "u%3D7"}, "platform": "x"}
        verifier(run.resultat() == attendu, "result %r" % run.resultat())
        with service.verrou:
            valeurs = dict(service.valeurs)
        verifier(valeurs.get("popup") == AGENT_FIREFOX, "popup user agent %r" % valeurs.get("popup"))
        verifier(valeurs.get("principale") not in (None, AGENT_FIREFOX),
                 "login view user agent %r" % valeurs.get("principale"))

    avec_service(corps)


SCENARIOS = {
    "inconnu": scenario_inconnu,
    "instagram": scenario_instagram,
    "fermeture": scenario_fermeture,
    "quitter": lambda: scenario_fermeture("ctrl-q"),
    "reddit": scenario_reddit,
    "linkedin": scenario_linkedin,
    "google": scenario_google,
    "popup": scenario_popup,
}


def main():
    global PROGRAMME, FERMER
    if len(sys.argv) != 4 or sys.argv[3] not in SCENARIOS:
        print("usage: e2e.py <brimsel-connexion> <fermer_fenetre> <%s>" % "|".join(SCENARIOS), file=sys.stderr)
        return 2
    PROGRAMME, FERMER = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    debut = time.monotonic()
    try:
        SCENARIOS[sys.argv[3]]()
    except Echec as e:
        print("FAILED %s: %s" % (sys.argv[3], e), file=sys.stderr)
        return 1
    print("ok %s (%.1f s)" % (sys.argv[3], time.monotonic() - debut))
    return 0


if __name__ == "__main__":
    sys.exit(main())
