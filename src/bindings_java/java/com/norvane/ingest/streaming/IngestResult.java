package com.norvane.ingest.streaming;

import java.util.regex.Matcher;
import java.util.regex.Pattern;

/** Reading of the result envelopes that every native method returns. */
public final class IngestResult {
    private IngestResult() {}

    /**
     * Tells a success envelope from an error one.
     *
     * @param envelope an envelope that a native method returned, or null
     * @return whether it holds a success ({@code {"Ok":...}})
     */
    public static boolean isOk(String envelope) {
        return envelope != null && envelope.startsWith("{\"Ok\":");
    }

    /**
     * Checks an envelope.
     *
     * @param envelope an envelope that a native method returned, or null
     * @return the envelope itself when it holds a success
     * @throws IngestException when it holds an error or is null
     */
    public static String check(String envelope) {
        if (!isOk(envelope)) {
            throw new IngestException(envelope);
        }
        return envelope;
    }

    /**
     * The integer member {@code name} of a successful record envelope.
     *
     * @param envelope an envelope that a native method returned
     * @param name the member's name, for instance {@code channel_ref}
     * @return the member's value
     * @throws IngestException when the envelope holds an error or no such integer member
     */
    public static long longMember(String envelope, String name) {
        Matcher m = Pattern.compile("\"" + Pattern.quote(name) + "\":(-?\\d+)").matcher(check(envelope));
        if (!m.find()) {
            throw new IngestException(envelope);
        }
        return Long.parseLong(m.group(1));
    }

    /**
     * The text member {@code name} of a successful record envelope, its JSON escapes decoded.
     *
     * @param envelope an envelope that a native method returned
     * @param name the member's name, for instance {@code last_committed_offset_token}
     * @return the member's text, or null when the member is the JSON literal null
     * @throws IngestException when the envelope holds an error or no such text member
     */
    public static String stringMember(String envelope, String name) {
        Matcher m = Pattern.compile("\"" + Pattern.quote(name) + "\":(null|\")").matcher(check(envelope));
        if (!m.find()) {
            throw new IngestException(envelope);
        }
        if (m.group(1).equals("null")) {
            return null;
        }
        StringBuilder out = new StringBuilder();
        for (int i = m.end(); i < envelope.length(); i++) {
            char c = envelope.charAt(i);
            if (c == '"') {
                return out.toString();
            }
            if (c != '\\') {
                out.append(c);
                continue;
            }
            if (++i == envelope.length()) {
                break;
            }
            char e = envelope.charAt(i);
            switch (e) {
                case 'b' -> out.append('\b');
                case 'f' -> out.append('\f');
                case 'n' -> out.append('\n');
                case 'r' -> out.append('\r');
                case 't' -> out.append('\t');
                case 'u' -> {
                    if (i + 4 >= envelope.length()) {
                        throw new IngestException(envelope);
                    }
                    out.append((char) Integer.parseInt(envelope.substring(i + 1, i + 5), 16));
                    i += 4;
                }
                default -> out.append(e);
            }
        }
        throw new IngestException(envelope);
    }
}
