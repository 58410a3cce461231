#pragma once
// What the simulated devices received, read back from the simulator's record files
// (--record-dir): the commands as they arrived on the wire, one JSON line each.
#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <algorithm>
#include <map>
#include <vector>

struct Cmd {
  int code = 0;
  qint64 length = 0;
  QByteArray content;
  int peerPort = 0;
  qint64 seq = 0;
};

// Every command in one record file, in order of arrival.
inline std::vector<Cmd> ReadCommands(const QString& path) {
  std::vector<Cmd> out;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.isEmpty()) continue;
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    Cmd c;
    c.code = o.value("code").toInt();
    c.length = o.value("length").toInteger();
    c.content = QByteArray::fromBase64(o.value("content_b64").toString().toLatin1());
    c.peerPort = o.value("peer_port").toInt();
    c.seq = o.value("seq").toInteger();
    out.push_back(c);
  }
  return out;
}

// The record files of devices 0 to fleet - 1 (10.77.1.1 upward), read from a mark on.
class Records {
 public:
  explicit Records(QString dir, int fleet = 10) : dir_(std::move(dir)), fleet_(fleet) {}

  void Mark() {
    for (int i = 0; i < fleet_; ++i) marks_[i] = ReadAll(i).size();
  }
  // Commands device i received since the last mark.
  std::vector<Cmd> Since(int i) const {
    std::vector<Cmd> all = ReadAll(i);
    const auto it = marks_.find(i);
    const std::size_t from = it == marks_.end() ? 0 : std::min(it->second, all.size());
    return std::vector<Cmd>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  }
  std::size_t TotalSince() const {
    std::size_t n = 0;
    for (int i = 0; i < fleet_; ++i) n += Since(i).size();
    return n;
  }

 private:
  std::vector<Cmd> ReadAll(int i) const { return ReadCommands(dir_ + QStringLiteral("/10.77.1.%1.jsonl").arg(i + 1)); }

  QString dir_;
  int fleet_;
  std::map<int, std::size_t> marks_;
};
