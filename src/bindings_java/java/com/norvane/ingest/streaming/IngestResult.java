package com.norvane.ingest.streaming;

import java.util.regex.Matcher;
import java.util.regex.Pattern;

/** Reading of the result envelopes that every native method returns. */
public final class IngestResult {
    private IngestResult() {}

    public static boolean isOk(String envelope) {
        return envelope != null && envelope.startsWith("{\"Ok\":");
    }

    /** The envelope itself when it holds a success, else an IngestException. */
    public static String check(String envelope) {
        if (!isOk(envelope)) {
            throw new IngestException(envelope);
        }
        return envelope;
    }

    /** The integer member {@code name} of a successful record envelope. */
    public static long longMember(String envelope, String name) {
        Matcher m = Pattern.compile("\"" + Pattern.quote(name) + "\":(-?\\d+)").matcher(check(envelope));
        if (!m.find()) {
            throw new IngestException(envelope);
        }
        return Long.parseLong(m.group(1));
    }
}
