// Random mutation of valid datagrams against the xPL parser, for a bounded
// number of rounds: it must never crash, and whatever it accepts must write
// back to bytes that read the same. Set WEDGECAST_FUZZ_SEED to replay a run.
#include "xpl/xpl_message.h"
#include "xpl/xpl_names.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTest>

namespace {

constexpr int kRounds = 2'000'000;
constexpr qint64 kMaxMs = 10'000;  // a bound for slow machines, not a measurement

const QList<QByteArray> kSeeds = {
    "xpl-trig\n{\nhop=1\nsource=orven-skando.host\ntarget=*\n}\nbarcode.basic\n{\n"
    "barcode=012345678905\nproduct=Tea\nsymbol=UPA\ncuecat=000000002152520801\n}\n",
    "xpl-cmnd\r\n{\r\ntarget=orven-skando.host\r\nhop=2\r\nsource=acme-tool.x\r\n}\r\n"
    "config.response\r\n{\r\nnewconf=hall\r\nbarcodes=1\r\nbarcodes=2\r\n}\r\n",
    "xpl-stat\n{\nhop=1\nsource=a-b.c\ntarget=xpl-group.kitchen\n}\nhbeat.app\n{\ninterval=5\n"
    "port=50000\nremote-ip=127.0.0.1\nversion=0.1.0\n}\n",
    "xpl-stat\n{\nhop=9\nsource=A-B.C\ntarget=*\n}\nx.y\n{\n}\n",
};

const QList<QByteArray> kTokens = {"\n",      "\r",       "{",     "}",     "=",
                                   ".",       "-",        "*",     "hop=",  "source=",
                                   "target=", "xpl-trig", "\n}\n", "\n{\n", QByteArray(1, '\0')};

QByteArray mutate(QByteArray data, QRandomGenerator& rng) {
    const int steps = 1 + int(rng.bounded(4));
    for (int s = 0; s < steps; ++s) {
        const qsizetype size = data.size();
        const qsizetype at = size > 0 ? qsizetype(rng.bounded(quint32(size))) : 0;
        switch (rng.bounded(7)) {
            case 0:  // flip a bit
                if (size > 0) {
                    data[at] = char(data[at] ^ (1 << rng.bounded(8)));
                }
                break;
            case 1:  // random byte
                data.insert(at, char(rng.bounded(256)));
                break;
            case 2:  // delete a run
                data.remove(at, qsizetype(rng.bounded(16)));
                break;
            case 3:  // a token of the format
                data.insert(at, kTokens.at(rng.bounded(kTokens.size())));
                break;
            case 4:  // duplicate a run
                data.insert(at, data.mid(at, qsizetype(rng.bounded(64))));
                break;
            case 5:  // cut off
                data.truncate(at);
                break;
            default:  // splice with another seed
                data = data.left(at) + kSeeds.at(rng.bounded(kSeeds.size())).mid(at);
                break;
        }
    }
    if (rng.bounded(50) == 0) {
        data += QByteArray(qsizetype(rng.bounded(3000)), 'a');  // sometimes far too long
    }
    return data;
}

}  // namespace

class TestXplParserFuzz : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void mutatedDatagrams();
};

void TestXplParserFuzz::mutatedDatagrams() {
    const quint32 seed = qEnvironmentVariableIsSet("WEDGECAST_FUZZ_SEED")
                             ? quint32(qEnvironmentVariableIntValue("WEDGECAST_FUZZ_SEED"))
                             : QRandomGenerator::global()->generate();
    qInfo("seed %u (replay with WEDGECAST_FUZZ_SEED=%u)", seed, seed);
    QRandomGenerator rng(seed);
    QElapsedTimer timer;
    timer.start();
    int accepted = 0;
    int rounds = 0;
    for (; rounds < kRounds && timer.elapsed() < kMaxMs; ++rounds) {
        const QByteArray input = mutate(kSeeds.at(rng.bounded(kSeeds.size())), rng);
        XplMessage first;
        if (parseXplMessage(input, first) != XplParseError::None) {
            continue;
        }
        ++accepted;
        const QByteArray written = serializeXplMessage(first);
        QVERIFY2(written.size() <= xpl::kMaxDatagram, input.toPercentEncoding().constData());
        XplMessage second;
        QVERIFY2(parseXplMessage(written, second) == XplParseError::None,
                 input.toPercentEncoding().constData());
        for (auto& entry : first.body) {
            entry.second = xpl::sanitizedValue(entry.second);
        }
        QVERIFY2(first.type == second.type && first.hop == second.hop &&
                     first.source == second.source && first.target == second.target &&
                     first.schema == second.schema && first.body == second.body,
                 input.toPercentEncoding().constData());
    }
    qInfo("%d rounds, %d accepted", rounds, accepted);
    QVERIFY(accepted > 0);
}

QTEST_GUILESS_MAIN(TestXplParserFuzz)
#include "tst_xpl_parser_fuzz.moc"
