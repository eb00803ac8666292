package com.norvane.ingest.streaming;

import java.io.IOException;
import java.io.InputStream;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.GeneralSecurityException;
import java.security.KeyStore;
import java.security.cert.CertificateFactory;
import java.time.Duration;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import javax.net.ssl.SSLContext;
import javax.net.ssl.TrustManagerFactory;

/**
 * The control endpoint of the service emulator (URL/_emulator), for tests that inject faults and
 * read back what the emulator committed. Any thread may call it; it holds one HTTP client, which
 * trusts the emulator's test CA when the endpoint is served over HTTPS.
 */
final class EmulatorControl {
    private final String base;
    private final HttpClient http;

    EmulatorControl(String controlUrl, String caFile) {
        this.base = controlUrl.endsWith("/") ? controlUrl : controlUrl + "/";
        HttpClient.Builder builder = HttpClient.newBuilder().connectTimeout(Duration.ofSeconds(10));
        if (caFile != null && !caFile.isEmpty()) {
            builder.sslContext(trusting(Path.of(caFile)));
        }
        this.http = builder.build();
    }

    private static SSLContext trusting(Path caFile) {
        try (InputStream in = Files.newInputStream(caFile)) {
            KeyStore store = KeyStore.getInstance(KeyStore.getDefaultType());
            store.load(null, null);
            store.setCertificateEntry("emulator-ca",
                    CertificateFactory.getInstance("X.509").generateCertificate(in));
            TrustManagerFactory tmf = TrustManagerFactory.getInstance(TrustManagerFactory.getDefaultAlgorithm());
            tmf.init(store);
            SSLContext ctx = SSLContext.getInstance("TLS");
            ctx.init(null, tmf.getTrustManagers(), null);
            return ctx;
        } catch (IOException | GeneralSecurityException e) {
            throw new IllegalStateException("cannot trust the emulator CA " + caFile, e);
        }
    }

    private Object call(String method, String what, String body) {
        HttpRequest.Builder req = HttpRequest.newBuilder(URI.create(base + what))
                .timeout(Duration.ofSeconds(30))
                .header("Content-Type", "application/json")
                .method(method, body == null ? HttpRequest.BodyPublishers.noBody()
                        : HttpRequest.BodyPublishers.ofString(body));
        try {
            HttpResponse<String> r = http.send(req.build(), HttpResponse.BodyHandlers.ofString());
            if (r.statusCode() != 200) {
                throw new IllegalStateException(method + " " + what + ": " + r.statusCode() + " " + r.body());
            }
            return Json.parse(r.body());
        } catch (IOException e) {
            throw new IllegalStateException(method + " " + what + " failed", e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IllegalStateException(method + " " + what + " interrupted", e);
        }
    }

    /** Adds the fault rules (a JSON array of rule objects); returns their ids. */
    List<Long> addFaults(String rulesJson) {
        List<Long> ids = new ArrayList<>();
        for (Object id : Json.list(Json.map(call("POST", "faults", "{\"faults\":" + rulesJson + "}")).get("ids"))) {
            ids.add(((Number) id).longValue());
        }
        return ids;
    }

    void clearFaults() {
        call("DELETE", "faults", null);
    }

    Map<String, Object> state() {
        return Json.map(call("GET", "state", null));
    }

    /** The emulator's record of the channel called {@code name} (in any database, schema or pipe). */
    static Map<String, Object> channel(Map<String, Object> state, String name) {
        for (Map.Entry<String, Object> e : Json.map(state.get("channels")).entrySet()) {
            String key = e.getKey();
            if (key.substring(key.lastIndexOf('/') + 1).equalsIgnoreCase(name)) {
                return Json.map(e.getValue());
            }
        }
        throw new AssertionError("the emulator has no channel " + name);
    }

    /** A reader of the JSON the control endpoint answers: objects, arrays, strings, numbers, literals. */
    static final class Json {
        private final String s;
        private int at;

        private Json(String s) {
            this.s = s;
        }

        static Object parse(String text) {
            Json j = new Json(text);
            Object v = j.value();
            j.space();
            if (j.at != text.length()) {
                throw j.error("trailing text");
            }
            return v;
        }

        @SuppressWarnings("unchecked")
        static Map<String, Object> map(Object v) {
            return (Map<String, Object>) v;
        }

        @SuppressWarnings("unchecked")
        static List<Object> list(Object v) {
            return (List<Object>) v;
        }

        private IllegalArgumentException error(String what) {
            return new IllegalArgumentException(what + " at " + at + " in "
                    + s.substring(Math.max(0, at - 40), Math.min(s.length(), at + 40)));
        }

        private void space() {
            while (at < s.length() && " \t\r\n".indexOf(s.charAt(at)) >= 0) {
                at++;
            }
        }

        private boolean take(char c) {
            space();
            if (at < s.length() && s.charAt(at) == c) {
                at++;
                return true;
            }
            return false;
        }

        private void expect(char c) {
            if (!take(c)) {
                throw error("expected '" + c + "'");
            }
        }

        private Object value() {
            space();
            if (at >= s.length()) {
                throw error("unexpected end");
            }
            char c = s.charAt(at);
            if (c == '{') {
                at++;
                Map<String, Object> m = new LinkedHashMap<>();
                if (!take('}')) {
                    do {
                        space();
                        String key = string();
                        expect(':');
                        m.put(key, value());
                    } while (take(','));
                    expect('}');
                }
                return m;
            }
            if (c == '[') {
                at++;
                List<Object> l = new ArrayList<>();
                if (!take(']')) {
                    do {
                        l.add(value());
                    } while (take(','));
                    expect(']');
                }
                return l;
            }
            if (c == '"') {
                return string();
            }
            for (String lit : new String[] {"true", "false", "null"}) {
                if (s.startsWith(lit, at)) {
                    at += lit.length();
                    return lit.equals("null") ? null : Boolean.valueOf(lit);
                }
            }
            int start = at;
            while (at < s.length() && "+-.eE0123456789".indexOf(s.charAt(at)) >= 0) {
                at++;
            }
            String num = s.substring(start, at);
            if (num.isEmpty()) {
                throw error("unexpected character");
            }
            return num.matches("-?\\d+") ? (Object) Long.valueOf(num) : (Object) Double.valueOf(num);
        }

        private String string() {
            if (at >= s.length() || s.charAt(at) != '"') {
                throw error("expected a string");
            }
            at++;
            StringBuilder b = new StringBuilder();
            while (true) {
                if (at >= s.length()) {
                    throw error("unterminated string");
                }
                char c = s.charAt(at++);
                if (c == '"') {
                    return b.toString();
                }
                if (c != '\\') {
                    b.append(c);
                    continue;
                }
                char e = s.charAt(at++);
                switch (e) {
                    case 'n' -> b.append('\n');
                    case 't' -> b.append('\t');
                    case 'r' -> b.append('\r');
                    case 'b' -> b.append('\b');
                    case 'f' -> b.append('\f');
                    case 'u' -> {
                        b.append((char) Integer.parseInt(s.substring(at, at + 4), 16));
                        at += 4;
                    }
                    default -> b.append(e);
                }
            }
        }
    }
}
